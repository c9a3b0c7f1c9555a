/*
 * Runs a recording from request to saved dataset. A start validates the request, and the session's
 * prepare creates a key-state file whose path goes both to the recording program and into the
 * launch. A stop writes the escape key to that file and grants the program time to finalize. When
 * the program exits with code 0 after it was ready, a background task hands the dataset to dataset
 * sync. The key-state file is thus the channel between stop and program, and it has to exist
 * before the arguments are built.
 */
#include "modules/control/services/remote_control/remote_record_service.hpp"

#include <fcntl.h>

#include <fmt/format.h>

#include "common/json.hpp"
#include "common/text.hpp"
#include "core/application.hpp"
#include "modules/control/services/remote_control/recording_hand_off.hpp"
#include "modules/control/services/session/remote_command_runtime.hpp"
#include "modules/control/services/remote_control/remote_command_utils.hpp"
#include "modules/control/services/remote_control/remote_teleop_service.hpp"
#include "modules/control/services/remote_control/session_files.hpp"
#include "modules/control/services/session/supervised_session.hpp"

namespace studio {
namespace fs = std::filesystem;

namespace {

std::unexpected<std::string> refuse(const char* message) { return std::unexpected(std::string(message)); }

// Runs after the recording has ended, so there is no caller to return an error to: each outcome
// becomes a line in the session's log. A failure to queue ends the hand-off, since nothing new
// would be there to transmit.
void hand_off_dataset(Application& app, std::shared_ptr<Connection> db, const std::string& nickname,
                      const std::string& robot_id, const std::string& repo_id) {
  auto info = [&](const std::string& message) { RemoteRecordService::emit_record_info(app, nickname, message); };
  auto hand_off = app.state<RecordingHandOff>();
  if (!hand_off) {
    info("Completed dataset was not queued: Dataset sync is not available");
    return;
  }
  auto queued = hand_off->queue_completed_dataset_metadata(db, robot_id, repo_id);
  if (!queued) {
    info(fmt::format("Completed dataset was not queued: {}", queued.error()));
    return;
  }
  info(fmt::format("Completed dataset metadata queued for sync: {}", *queued));
  // The limit counts due rows, not datasets of this session: with 25 rows due, at most 20 are
  // tried now. An error here does not undo the queueing.
  if (auto sent = hand_off->transmit_queued_metadata(db, kHandOffTransmitLimit); !sent)
    info(fmt::format("Dataset metadata remains queued: {}", sent.error()));
}

// Serves both a start and a stop. For a stop the config is empty and there are no private
// directories, so prepare must be called only on a session built by start_record.
class RecordSession : public SessionKind {
 public:
  explicit RecordSession(RemoteRecordConfig config, std::shared_ptr<SessionFiles::PrivateDirs> dirs = nullptr)
      : config_(std::move(config)), dirs_(std::move(dirs)) {}
  const RemoteKind& names() const override { return kRecordKind; }
  std::optional<RobotOperation> robot_operation() const override { return RobotOperation::Recording; }
  std::string robot_address() const override { return config_.remote_ip; }
  // The leader arms are on this machine.
  std::vector<std::string> serial_ports() const override { return {config_.left_arm_port, config_.right_arm_port}; }
  std::string started_text(const std::string& nickname) const override {
    return fmt::format("Recording command started successfully for nickname: {}", nickname);
  }
  std::string stop_sent_text(const std::string& nickname) const override {
    return fmt::format("Record command stop requested for nickname: {}", nickname);
  }
  std::string not_found_text(const std::string& nickname) const override {
    return fmt::format("Record process not found. Stop command sent for nickname: {}", nickname);
  }
  std::string died_message() const override { return "Record process died unexpectedly"; }
  // The key-state file comes first because its path is needed twice: as an argument the program
  // reads its keys from, and as the launch's shared file through which a stop is requested. If it
  // cannot be created, no launch is returned.
  std::expected<SessionLaunch, std::string> prepare(const RemoteCommandRuntime&) const override {
    auto key_state = RemoteTeleopService::create_keyboard_state(*dirs_, config_.nickname);
    if (!key_state) return std::unexpected(key_state.error());
    return SessionLaunch{RemoteRecordService::build_command_args(config_, *key_state),
                         RemoteRecordService::start_line(config_), *key_state};
  }
  // The first text is what the program prints when an episode begins, the second what the operator
  // is told. Readiness also decides in on_terminated whether there is a dataset to hand over.
  std::optional<ReadyLine> ready_line() const override {
    return ReadyLine{"Recording episode", "Recording ready: capture loop is running."};
  }
  void on_terminated(const SessionContext& session, const ExitStatus& status) const override {
    // All three must hold: the capture loop was reached, an exit code exists, and it is 0. A run
    // that exits with 0 before its first episode, one that ends with code 1 and one without an
    // exit code are not handed over.
    if (!session.entry->ready.load() || !status.code || *status.code != 0) return;
    Application* app = session.app;
    // The task may outlive this session, so it takes copies of the strings and a share of the
    // connection, never `this` or the session context. The application is held by plain pointer
    // and must outlive the task.
    app->runtime().spawn([app, db = session.db, nickname = session.nickname, robot_id = config_.robot_id,
                          repo_id = config_.repo_id] { hand_off_dataset(*app, db, nickname, robot_id, repo_id); });
  }

  std::optional<std::string_view> stopping_notice() const override {
    return "Stopping recording and finalizing captured data...";
  }
  // Asks the program to finish by writing the escape key as the only pressed key, and returns how
  // long finalizing may take. Where the request cannot be made, the duration is zero: the program
  // was never told to stop, so there is no finalizing to wait for.
  std::chrono::milliseconds request_stop(const SessionContext& session) const override {
    auto key_state = session.entry->shared_file();
    if (!key_state) {
      write_process_log(kRecordKind.word, "Failed to request graceful recording stop: no key-state file");
      return {};
    }
    auto written = RemoteTeleopService::write_keyboard_state(*key_state, {"escape"});
    if (!written) {
      write_process_log(kRecordKind.word, fmt::format("Failed to request graceful recording stop: {}", written.error()));
      return {};
    }
    return session.registry->timings.record_finalize_limit;
  }
  // Its Stop button's request, so a recording outliving the program still saves what it captured.
  std::optional<OrphanStop> orphan_stop(const SessionLaunch& launch, const SessionTimings& timings) const override {
    const auto& key_state = launch.shared_file;
    // Without a key-state file there is no way to ask for a save, so no orphan stop is offered.
    if (!key_state) return std::nullopt;
    OrphanStop stop;
    // The bytes write_keyboard_state writes for the escape key.
    stop.file = OrphanStop::File{*key_state, Json(std::vector<std::string>{"escape"}).dump(), O_TRUNC | O_NOFOLLOW};
    // An empty key list takes the escape press back. O_TRUNC matters because this text is shorter:
    // "[]" written over ["escape"] without it would leave []escape"] in the file. O_NOFOLLOW makes
    // the open fail if the path has become a symbolic link.
    stop.release_file = OrphanStop::File{*key_state, Json(std::vector<std::string>{}).dump(), O_TRUNC | O_NOFOLLOW};
    stop.grace = timings.record_finalize_limit;
    return stop;
  }
  // The row tells whether the dataset was saved.
  bool closes_row_at_stop() const override { return false; }
  std::chrono::milliseconds ending_limit(const SessionTimings& timings) const override {
    // Must stay longer than the grace time request_stop returns. With 30 s for finalizing and 2 s
    // for reaping it would be 34 s.
    return timings.record_finalize_limit + 2 * timings.reap_limit;
  }
  std::optional<std::string> forced_line() const override {
    // The 30 is fixed text, not taken from the timings, so it has to be kept in step with
    // record_finalize_limit.
    return "Recording did not finish finalizing within 30 seconds; forcing its process tree to stop.";
  }
  bool saves_at_stop() const override { return true; }
  // No value means the dataset was saved. A forced stop is told apart first, because its exit
  // status would describe the kill and not how the recording fared.
  std::optional<std::string> stopped_message(const StopOutcome& outcome) const override {
    if (!outcome.failed()) return std::nullopt;
    if (outcome.forced) return "Recording was forced to stop; the dataset may not be complete.";
    return fmt::format("Recording ended with {}; the dataset may not be complete.", describe_exit_status(outcome.status));
  }
  void finalise(const SessionContext& session, const StopOutcome& outcome) const override {
    // One result decides both the log line and the event, so the two cannot disagree about whether
    // the data was saved.
    const auto warning = stopped_message(outcome);
    session.info(warning.value_or("Recording stopped and captured data is saved."));
    Json payload = Json::object();
    payload["nickname"] = session.nickname;
    // Only a save that ended as saved leaves this out: the page says "saved" for no other.
    if (warning) payload["message"] = *warning;
    session.app->emit("record-process-finalized", sorted_object(std::move(payload)));
  }

 private:
  RemoteRecordConfig config_;
  std::shared_ptr<SessionFiles::PrivateDirs> dirs_;  // absent for a stop
};

}  // namespace

// Stops at the first failed check and returns its message, so the order sets which problem is
// reported.
std::expected<void, std::string> RemoteRecordService::validate_config(const RemoteRecordConfig& c) {
  if (blank(c.robot_id)) return refuse("Recording requires a stable robot ID.");
  if (robot_key(c.nickname).empty()) return refuse("Recording requires a robot nickname.");
  if (blank(c.remote_ip)) return refuse("Recording requires a robot host or IP address.");
  if (blank(c.keyboard)) return refuse("Recording requires a keyboard or input device.");
  if (blank(c.repo_id)) return refuse("Recording requires a dataset repo ID or path.");
  if (c.num_episodes <= 0) return refuse("Recording requires the number of episodes to be greater than 0.");
  // Written so that NaN fails too.
  if (!(c.episode_time_s > 0)) return refuse("Recording requires episode time to be greater than 0.");
  // Zero is allowed here, unlike for the episode time; NaN fails because it compares false with
  // everything.
  if (!(c.reset_time_s >= 0)) return refuse("Recording requires reset time to be 0 or greater.");
  if (blank(c.single_task)) return refuse("Recording requires a task description.");
  return {};
}

std::vector<std::string> RemoteRecordService::build_command_args(const RemoteRecordConfig& c,
                                                                 const fs::path& key_state_file) {
  // The leader arms are views into the config, which is enough because the shared arguments are
  // built as strings before this call returns. They make up 13 of the arguments; the 8 below
  // complete the 21.
  auto args = leader_session_args("lerobot-record", {c.remote_ip, c.left_arm_port, c.right_arm_port, c.keyboard},
                                  key_state_file);
  // Times go through format_decimal, so 60 is written as "60" and 2.5 as "2.5", never with an
  // exponent.
  args.insert(args.end(), {
      "--dataset.repo_id=" + trim_unicode_whitespace(c.repo_id),
      fmt::format("--dataset.num_episodes={}", c.num_episodes),
      "--dataset.episode_time_s=" + format_decimal(c.episode_time_s),
      "--dataset.reset_time_s=" + format_decimal(c.reset_time_s),
      "--dataset.single_task=" + trim_unicode_whitespace(c.single_task),
      "--dataset.fps=30",
      std::string("--display_data=") + (c.display_data ? "true" : "false"),
      "--dataset.push_to_hub=false",
  });
  return args;
}

std::string RemoteRecordService::start_line(const RemoteRecordConfig& c) {
  return fmt::format(
      "Starting remote record: nickname={}, remote_ip={}, repo_id={}, num_episodes={}, episode_time_s={}, "
      "reset_time_s={}",
      c.nickname, c.remote_ip, c.repo_id, c.num_episodes, format_decimal(c.episode_time_s),
      format_decimal(c.reset_time_s));
}

void RemoteRecordService::emit_record_info(Application& app, std::string_view nickname, std::string_view message) {
  app.emit(kRecordKind.log_event(), Json(session_line(nickname, message)));
}

std::expected<std::string, std::string> RemoteRecordService::start_record(
    Application& app, const std::shared_ptr<RemoteRecordProcess>& registry, std::shared_ptr<Connection> db,
    const RemoteRecordConfig& config) {
  // The private directories are obtained from the application's shared state and the session keeps
  // a share in them, so they stay valid for as long as the session does.
  return start_command(app, registry, std::move(db), validate_config(config),
                       std::make_shared<RecordSession>(config, app.states().obtain<SessionFiles::PrivateDirs>()),
                       config.nickname);
}

std::string RemoteRecordService::stop_record(Application& app, RemoteRecordProcess& registry,
                                             std::shared_ptr<Connection> db, const std::string& nickname) {
  // The nickname directs the stop; the session given here has neither config values nor
  // directories.
  return *stop_command(app, registry, std::move(db), RecordSession({}), nickname);
}

}  // namespace studio
