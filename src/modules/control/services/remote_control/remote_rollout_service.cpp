/*
 * Builds, starts and stops a policy rollout that runs as a child program. start_rollout validates
 * the request and hands a RolloutSession to start_command, while stop_rollout hands stop_command a
 * session with an empty request. The two sides meet in the stop-request file: prepare chooses a
 * fresh path, gives it to the child as --shutdown_event_path and returns it with the launch, and a
 * later stop creates the file there. The outcome of that stop then decides whether the row counts
 * as failed, which message is shown and what the finalized event carries.
 */
#include "modules/control/services/remote_control/remote_rollout_service.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "common/file_io.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "database/uuid.hpp"
#include "core/application.hpp"
#include "modules/control/services/remote_control/policy_model_path.hpp"
#include "modules/control/services/session/remote_command_runtime.hpp"
#include "modules/control/services/remote_control/remote_command_utils.hpp"
#include "modules/control/services/remote_control/session_files.hpp"
#include "modules/control/services/session/supervised_session.hpp"

namespace studio {
namespace fs = std::filesystem;

namespace {

// The end of a stopped rollout that did not finish its finalisation: anything but a clean exit
// or the interrupt the fallback stop sends (130, or the signal itself).
bool finalisation_failed(const ExitStatus& status) {
  // Exit 0 gives false, and so does 130, which is 128 plus SIGINT's number 2. An exit code of 1
  // gives true.
  if (status.success()) return false;
  return !(status.code == 130 || status.signal == SIGINT);
}

// What the shared start and stop commands need to know about a rollout. The instance made for a
// stop has an empty request and no dirs, so whatever runs at a stop has to take its data from the
// session, launch or outcome passed in, never from request_ or dirs_.
class RolloutSession : public SessionKind {
 public:
  explicit RolloutSession(RemoteRolloutConfig request, std::shared_ptr<SessionFiles::PrivateDirs> dirs = nullptr)
      : request_(std::move(request)), dirs_(std::move(dirs)) {}
  const RemoteKind& names() const override { return kRolloutKind; }
  std::optional<RobotOperation> robot_operation() const override { return RobotOperation::Rollout; }
  std::string robot_address() const override { return request_.remote_ip; }
  std::string started_text(const std::string& nickname) const override {
    return fmt::format("Rollout command started successfully for nickname: {}", nickname);
  }
  std::string stop_sent_text(const std::string& nickname) const override {
    return fmt::format("Rollout command stop sent for nickname: {}", nickname);
  }
  std::string not_found_text(const std::string& nickname) const override {
    return fmt::format("Rollout process not found for nickname: {}", nickname);
  }
  bool not_found_is_error() const override { return true; }
  std::string died_message() const override { return "Rollout process died unexpectedly"; }
  // Needs dirs_, so it works only on an instance made for a start. The stop file is settled before
  // the model path, and a failure of either ends the start with its message.
  std::expected<SessionLaunch, std::string> prepare(const RemoteCommandRuntime& runtime) const override {
    auto stop_file = RemoteRolloutService::stop_request_path(*dirs_, request_.nickname);
    if (!stop_file) {
      write_process_log(kRolloutKind.word, stop_file.error());
      return std::unexpected(stop_file.error());
    }
    auto model = remote_command_utils::resolve_policy_model_path(request_.model_path, runtime.working_dir);
    if (!model) return std::unexpected(model.error());
    // The resolved path goes into a copy: the method is const, and request_ keeps the path as it
    // was entered. Both the arguments and the start line are built from the copy, so the log shows
    // the path the child really gets.
    RemoteRolloutConfig config = request_;
    config.model_path = *model;
    // The same path goes to the child's arguments and into the launch. If the two differed, the
    // stop would create a file the program is not watching.
    return SessionLaunch{RemoteRolloutService::build_command_args(config, *stop_file),
                         RemoteRolloutService::start_line(config), *stop_file};
  }
  std::optional<ReadyLine> ready_line() const override {
    return ReadyLine{RemoteRolloutService::kReadyMarker, "Rollout ready: control loop is running."};
  }

  std::optional<std::string_view> stopping_notice() const override {
    return "Stopping rollout and finalizing recorded data...";
  }
  // Asks the program to end by itself and returns how long it may take. Zero means that no request
  // got through, so there is nothing to wait for.
  std::chrono::milliseconds request_stop(const SessionContext& session) const override {
    const auto limit = session.registry->timings.rollout_finalize_limit;
    auto stop_file = session.entry->shared_file();
    if (!stop_file) return {};
    auto written = RemoteRolloutService::request_stop(*stop_file);
    if (written) return limit;
    // Creating the file also fails when it already exists, because request_stop opens it with
    // O_EXCL. The failure is logged, then the interrupt is tried in its place.
    write_process_log(kRolloutKind.word, fmt::format("Failed to request graceful rollout shutdown through {}: {}",
                                                     path_text(*stop_file), written.error()));
    // SIGINT to what uv runs instead; in place only when it reached the program.
    return session.entry->child->signal_children(SIGINT) > 0 ? limit : std::chrono::milliseconds{};
  }
  // Describes the same graceful stop as data, built from the launch alone, for a case where no
  // session entry is at hand. File content, open flags and grace period have to stay in step with
  // request_stop.
  std::optional<OrphanStop> orphan_stop(const SessionLaunch& launch, const SessionTimings& timings) const override {
    const auto& stop_file = launch.shared_file;
    if (!stop_file) return std::nullopt;
    OrphanStop stop;
    // As RemoteRolloutService::request_stop writes it.
    stop.file = OrphanStop::File{*stop_file, "stop", O_CREAT | O_EXCL | O_NOFOLLOW};
    stop.grace = timings.rollout_finalize_limit;
    return stop;
  }
  // A rollout forced down, or whose finalisation failed, closes its row "failed".
  bool closes_row_at_stop() const override { return false; }
  // A forced stop fails the row whatever the exit status says, since the program was not left to
  // finish saving.
  bool row_failed(const StopOutcome& outcome) const override {
    return outcome.forced || finalisation_failed(outcome.status);
  }
  // Covers the whole finalisation window plus two reap periods. With a window of 60 s and a reap
  // limit of 5 s, for example, that makes 70 s.
  std::chrono::milliseconds ending_limit(const SessionTimings& timings) const override {
    return timings.rollout_finalize_limit + 2 * timings.reap_limit;
  }
  std::optional<std::string> forced_line() const override {
    return "Rollout did not finish within its shutdown window; forcing its process tree to stop.";
  }
  bool saves_at_stop() const override { return true; }
  // Gives a message only when the recorded data may be incomplete; nullopt stands for a normal
  // end, and finalise relies on that to choose its text. The forced case comes first because its
  // exit status says little about the saving.
  std::optional<std::string> stopped_message(const StopOutcome& outcome) const override {
    if (outcome.forced) return "Rollout stopped before dataset finalization completed.";
    if (!finalisation_failed(outcome.status)) return std::nullopt;
    return fmt::format("Rollout finalization ended with {}; the recorded data may not be complete.",
                       describe_exit_status(outcome.status));
  }
  // Tells the page twice: a log line for the reader, then an event for the code. The event has a
  // "message" only when something went wrong, so a missing key means a normal end.
  void finalise(const SessionContext& session, const StopOutcome& outcome) const override {
    const auto warning = stopped_message(outcome);
    session.info(warning.value_or("Rollout stopped and recorded data is saved."));
    Json payload = Json::object();
    payload["nickname"] = session.nickname;
    payload["forced"] = outcome.forced;
    if (warning) payload["message"] = *warning;
    session.app->emit(RemoteRolloutService::kFinalizedEvent, sorted_object(std::move(payload)));
  }

 private:
  RemoteRolloutConfig request_;
  std::shared_ptr<SessionFiles::PrivateDirs> dirs_;  // absent for a stop
};

}  // namespace

// Returns the first problem found, so the order here is the order in which a user meets the
// messages. Nothing is changed or trimmed; build_command_args does the trimming later.
std::expected<void, std::string> RemoteRolloutService::validate_config(const RemoteRolloutConfig& config) {
  // Compares the key rather than the raw text, so a name of at signs only is refused as well.
  if (robot_key(config.nickname).empty()) return std::unexpected("Rollout requires a robot nickname.");
  if (blank(config.remote_ip)) return std::unexpected("Rollout requires a robot host or IP address.");
  if (blank(config.model_path)) return std::unexpected("Rollout requires a model path.");
  if (auto model = remote_command_utils::validate_rollout_model_path(config.model_path); !model) {
    return std::unexpected(model.error());
  }
  if (blank(config.task)) return std::unexpected("Rollout requires a task description.");
  // Written as a negated comparison so that NaN is refused too: NaN > 0 is false, whereas a test
  // for duration <= 0 would let it pass.
  if (!(config.duration > 0)) return std::unexpected("Rollout duration must be greater than 0.");
  return {};
}

// " @Lab Bot_2! " is trimmed, loses its "@", becomes "lab-bot-2-" and ends as "lab-bot-2". Runs of
// "-" inside the name are kept, and different nicknames can share a slug: "Lab Bot" and "lab_bot"
// both give "lab-bot".
std::string RemoteRolloutService::dataset_robot_slug(std::string_view nickname) {
  std::string trimmed = trim_unicode_whitespace(nickname);
  std::string_view rest = trimmed;
  while (!rest.empty() && rest.front() == '@') rest.remove_prefix(1);
  std::string slug;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    // Plain char may be signed, and then bytes from 0x80 up would be negative and the 0xC0 test
    // below would never match. With the cast, the two bytes of "é" (0xC3 0xA9) give one "-".
    auto c = static_cast<unsigned char>(rest[i]);
    if (c >= 'A' && c <= 'Z') {
      slug += static_cast<char>(c - 'A' + 'a');
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      slug += static_cast<char>(c);
    } else {
      // One "-" per character: continuation bytes of a multi-byte character add nothing.
      slug += '-';
      while (c >= 0xC0 && i + 1 < rest.size() && (static_cast<unsigned char>(rest[i + 1]) & 0xC0) == 0x80) ++i;
    }
  }
  // Outer dashes are cut only now, because they can come from any replaced character. A name with
  // no ASCII letter or digit leaves nothing but dashes, or an empty slug, and falls back to
  // "robot".
  auto first = slug.find_first_not_of('-');
  if (first == std::string::npos) return "robot";
  auto last = slug.find_last_not_of('-');
  return slug.substr(first, last - first + 1);
}

std::string RemoteRolloutService::stop_request_stem(std::string_view nickname) {
  return "halvex-studio-rollout-" + dataset_robot_slug(nickname);
}

std::expected<fs::path, std::string> RemoteRolloutService::stop_request_path(SessionFiles::PrivateDirs& dirs,
                                                                            std::string_view nickname) {
  auto dir = SessionFiles::private_dir(dirs);
  if (!dir) return std::unexpected(dir.error());
  // Unique per session: nicknames sharing a slug, and a restart while the previous program
  // still finalises, never touch each other's request.
  return *dir / fmt::format("{}-{}.stop", stop_request_stem(nickname), new_uuid_v7());
}

std::expected<void, std::string> RemoteRolloutService::request_stop(const fs::path& path) {
  // O_EXCL makes an existing path an error instead of overwriting it. The error is an errno value,
  // turned into text for the caller's log.
  auto written = write_whole_file(path, "stop", O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (!written) return std::unexpected(os_error_text(written.error()));
  return {};
}

// Each element becomes one argv entry in launch_session, with no shell between, so a task with
// spaces needs no quoting.
std::vector<std::string> RemoteRolloutService::build_command_args(const RemoteRolloutConfig& config,
                                                                  const fs::path& stop_request_path) {
  std::string duration = format_decimal(config.duration);
  std::string task = trim_unicode_whitespace(config.task);
  std::vector<std::string> args{"run", "--no-sync", "lerobot-rollout"};
  // Recording asks for a single episode as long as the run itself: the same duration text is used
  // here and for --duration below. The dataset name comes from the slug, so nicknames with equal
  // slugs name the same dataset.
  if (config.record_data) {
    args.insert(args.end(), {
                                "--strategy.type=episodic",
                                "--dataset.repo_id=halvex-studio/rollout_" + dataset_robot_slug(config.nickname),
                                "--dataset.num_episodes=1",
                                "--dataset.episode_time_s=" + duration,
                                "--dataset.single_task=" + task,
                                "--dataset.push_to_hub=false",
                                "--dataset.streaming_encoding=true",
                            });
  } else {
    args.push_back("--strategy.type=base");
  }
  // Shared by both strategies. The path after --shutdown_event_path must be the one the session
  // keeps for its stop.
  args.insert(args.end(), {
                              "--shutdown_event_path=" + path_text(stop_request_path),
                              "--policy.path=" + trim_unicode_whitespace(config.model_path),
                              "--robot.type=tandrell_client",
                              "--robot.id=tandrell",
                              "--robot.remote_ip=" + trim_unicode_whitespace(config.remote_ip),
                              "--task=" + task,
                              std::string("--display_data=") + (config.display_data ? "true" : "false"),
                              "--duration=" + duration,
                              "--fps=30",
                          });
  return args;
}

std::string RemoteRolloutService::start_line(const RemoteRolloutConfig& config) {
  return fmt::format("Starting rollout: nickname={}, remote_ip={}, model_path={}, duration={}, task={}, recording={}",
                     config.nickname, config.remote_ip, config.model_path, format_decimal(config.duration),
                     config.task, config.record_data ? "true" : "false");
}

// Only emits the event; unlike relay_line, it writes nothing to a log file.
void RemoteRolloutService::emit_rollout_info(Application& app, std::string_view nickname, std::string_view message) {
  app.emit(kRolloutKind.log_event(), Json(session_line(nickname, message)));
}

std::expected<std::string, std::string> RemoteRolloutService::start_rollout(
    Application& app, const std::shared_ptr<RemoteRolloutProcess>& registry, std::shared_ptr<Connection> db,
    const RemoteRolloutConfig& request) {
  // The validation result is passed on as a value, so start_command receives a refused request as
  // an error to report. The session is shared and holds its own copy of the request, so it does
  // not depend on the caller's object.
  return start_command(app, registry, std::move(db), validate_config(request),
                       std::make_shared<RolloutSession>(request, app.states().obtain<SessionFiles::PrivateDirs>()),
                       request.nickname);
}

std::expected<std::string, std::string> RemoteRolloutService::stop_rollout(Application& app,
                                                                           RemoteRolloutProcess& registry,
                                                                           std::shared_ptr<Connection> db,
                                                                           const std::string& nickname) {
  // The empty request is enough here: the robot is named by the nickname argument, and the stop
  // file comes from the running session's entry.
  return stop_command(app, registry, std::move(db), RolloutSession({}), nickname);
}

}  // namespace studio
