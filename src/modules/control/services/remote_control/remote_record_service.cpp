#include "modules/control/services/remote_control/remote_record_service.hpp"

#include <signal.h>

#include <thread>

#include <fmt/format.h>

#include "common/json.hpp"
#include "common/text.hpp"
#include "core/application.hpp"
#include "modules/control/services/remote_control/recording_hand_off.hpp"
#include "modules/control/services/remote_control/remote_command_runtime.hpp"
#include "modules/control/services/remote_control/remote_command_utils.hpp"
#include "modules/control/services/remote_control/remote_session.hpp"
#include "modules/control/services/remote_control/remote_teleop_service.hpp"
#include "modules/control/services/remote_control/session_files.hpp"
#include "modules/log/services/command_log_service.hpp"
#include "services/process/process_service.hpp"

namespace studio {
namespace fs = std::filesystem;

namespace {

bool blank(std::string_view s) { return trim_unicode_whitespace(s).empty(); }

std::unexpected<std::string> refuse(const char* message) { return std::unexpected(std::string(message)); }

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
  if (auto sent = hand_off->transmit_queued_metadata(db, kHandOffTransmitLimit); !sent)
    info(fmt::format("Dataset metadata remains queued: {}", sent.error()));
}

struct RecordRelayState {
  std::string robot_id;
  std::string repo_id;
  bool capture_started = false;
};

std::function<void(const SessionContext&, ChildStdout, ChildStderr)> record_relay(std::string robot_id,
                                                                                std::string repo_id) {
  return [robot_id = std::move(robot_id), repo_id = std::move(repo_id)](const SessionContext& session,
                                                                        ChildStdout out, ChildStderr err) {
    auto state = std::make_shared<RecordRelayState>(RecordRelayState{robot_id, repo_id});
    // The stop flag is not read: after a graceful stop the finishing child's output still counts.
    relay_command_events(session.entry->child, std::move(out), std::move(err), [session, state](const CommandEvent& event) {
      switch (event.kind) {
        case CommandEvent::Kind::Stdout:
        case CommandEvent::Kind::Stderr: {
          std::string line = clean_output_line(event.text);
          if (line.empty()) return true;
          if (!state->capture_started && line.find("Recording episode") != std::string::npos) {
            state->capture_started = true;
            RemoteRecordService::emit_record_info(*session.app, session.nickname,
                                                  "Recording ready: capture loop is running.");
          }
          relay_line(session, kRecordKind, line);
          return true;
        }
        case CommandEvent::Kind::Error:
          relay_line(session, kRecordKind, fmt::format("Record shell error: {}", event.text));
          return true;
        case CommandEvent::Kind::Terminated: {
          relay_line(session, kRecordKind, termination_line("Record", event.status.code, event.status.signal));
          const StopFlag& stopped = session.entry->stop_flag;
          if (!stopped->load()) discard_session_file(*session.registry, stopped);
          if (state->capture_started && event.status.code && *event.status.code == 0) {
            Application* app = session.app;
            app->runtime().spawn([app, db = session.db, nickname = session.nickname, state] {
              hand_off_dataset(*app, db, nickname, state->robot_id, state->repo_id);
            });
          }
          return false;
        }
      }
      return true;
    });
  };
}

void watch_record_stop(Application& app, std::shared_ptr<RemoteSessionRegistry> registry, std::string nickname,
                       std::shared_ptr<ManagedProcess> entry, std::optional<fs::path> key_state, bool escaped,
                       std::shared_ptr<SessionEnd> end) {
  const auto& timings = registry->timings;
  const std::uint32_t pid = entry->child->pid();
  bool gone = wait_until_gone(pid, escaped ? timings.record_finalize_limit : std::chrono::milliseconds(0),
                              timings.stop_poll);
  if (!gone && ProcessService::is_process_alive(pid)) {
    write_process_log(kRecordKind.word,
                      "Recording did not finish finalizing within 30 seconds; forcing its process tree to stop.");
    if (auto killed = ProcessService::kill_process_tree(pid); !killed) {
      write_process_log(kRecordKind.word, fmt::format("Failed to kill record process tree: {}", killed.error()));
      entry->child->signal_group(SIGKILL);
    }
    reap_after_kill(entry->child, timings.reap_limit);
  }
  if (key_state) SessionFiles::remove_session_file(*key_state);
  RemoteRecordService::emit_record_info(app, nickname, "Recording stopped and captured data is saved.");
  Json payload = Json::object();
  payload["nickname"] = nickname;
  app.emit("record-process-finalized", payload);
  {
    std::lock_guard lock(registry->mutex);
    if (auto it = registry->ending.find(nickname); it != registry->ending.end() && it->second == end)
      registry->ending.erase(it);
  }
  end->finish();
}

}  // namespace

std::expected<void, std::string> RemoteRecordService::validate_config(const RemoteRecordConfig& c) {
  if (blank(c.robot_id)) return refuse("Recording requires a stable robot ID.");
  if (blank(c.nickname)) return refuse("Recording requires a robot nickname.");
  if (blank(c.remote_ip)) return refuse("Recording requires a robot host or IP address.");
  if (blank(c.keyboard)) return refuse("Recording requires a keyboard or input device.");
  if (blank(c.repo_id)) return refuse("Recording requires a dataset repo ID or path.");
  if (c.num_episodes <= 0) return refuse("Recording requires the number of episodes to be greater than 0.");
  // Written so that NaN fails too.
  if (!(c.episode_time_s > 0)) return refuse("Recording requires episode time to be greater than 0.");
  if (!(c.reset_time_s >= 0)) return refuse("Recording requires reset time to be 0 or greater.");
  if (blank(c.single_task)) return refuse("Recording requires a task description.");
  return {};
}

std::vector<std::string> RemoteRecordService::build_command_args(const RemoteRecordConfig& c,
                                                                 const fs::path& key_state_file) {
  return {
      "run",
      "--no-sync",
      "lerobot-record",
      "--robot.type=tandrell_client",
      "--robot.id=tandrell",
      "--robot.remote_ip=" + trim_unicode_whitespace(c.remote_ip),
      "--teleop.type=bi_tandrell_leader",
      "--teleop.id=tandrell_leader",
      "--teleop.left_arm_port=" + trim_unicode_whitespace(c.left_arm_port),
      "--teleop.right_arm_port=" + trim_unicode_whitespace(c.right_arm_port),
      "--teleop_keyboard.type=keyboard",
      "--teleop_keyboard.id=" + trim_unicode_whitespace(c.keyboard),
      "--teleop_keyboard.input_state_path=" + path_text(key_state_file),
      "--dataset.repo_id=" + trim_unicode_whitespace(c.repo_id),
      fmt::format("--dataset.num_episodes={}", c.num_episodes),
      "--dataset.episode_time_s=" + format_decimal(c.episode_time_s),
      "--dataset.reset_time_s=" + format_decimal(c.reset_time_s),
      "--dataset.single_task=" + trim_unicode_whitespace(c.single_task),
      "--dataset.fps=30",
      std::string("--display_data=") + (c.display_data ? "true" : "false"),
      "--dataset.push_to_hub=false",
  };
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
  if (auto valid = validate_config(config); !valid) return std::unexpected(valid.error());
  const std::string& nickname = config.nickname;
  auto start_lock = registry->start_lock(nickname);
  std::lock_guard serialised(*start_lock);

  if (registry->find(nickname)) {
    (void)stop_record(app, *registry, db, nickname);
    std::this_thread::sleep_for(registry->timings.restart_pause);
  }
  // The old session may still be saving its dataset; the new program starts once it is done.
  registry->wait_for_ending(nickname, registry->timings.record_finalize_limit + registry->timings.reap_limit);

  auto runtime = resolve_uv_runtime(app);
  if (!runtime) {
    write_process_log(kRecordKind.word, runtime.error());
    return std::unexpected(runtime.error());
  }
  auto key_state = RemoteTeleopService::create_keyboard_state(nickname);
  if (!key_state) return std::unexpected(key_state.error());

  LaunchPlan plan{kRecordKind, nickname, std::move(*runtime), build_command_args(config, *key_state)};
  plan.display = format_command_for_display(plan.args);
  plan.spawn_failure = "Failed to start record (shell)";
  plan.died_message = "Record process died unexpectedly";
  plan.session_file = *key_state;
  plan.start_relay = record_relay(config.robot_id, config.repo_id);

  const std::string first = start_line(config);
  write_process_log(kRecordKind.word, first);
  write_process_log(kRecordKind.word, "\tCommand: " + plan.display);
  emit_record_info(app, nickname, first);

  auto launched = launch_session(app, registry, std::move(db), std::move(plan));
  if (!launched) return std::unexpected(launched.error());
  return fmt::format("Recording command started successfully for nickname: {}", nickname);
}

std::string RemoteRecordService::stop_record(Application& app, RemoteRecordProcess& registry,
                                             std::shared_ptr<Connection> db, const std::string& nickname) {
  std::lock_guard lock(registry.mutex);
  auto it = registry.entries.find(nickname);
  if (it == registry.entries.end()) {
    std::string result = fmt::format("Record process not found. Stop command sent for nickname: {}", nickname);
    write_process_log(kRecordKind.word, result);
    return result;
  }
  auto entry = std::move(it->second);
  registry.entries.erase(it);
  entry->stop_flag->store(true);
  if (db && entry->command_log_id) CommandLogService::close_run_row(db, *entry->command_log_id);
  emit_record_info(app, nickname, "Stopping recording and finalizing captured data...");

  std::optional<fs::path> key_state;
  if (auto file = registry.session_files.find(entry->stop_flag); file != registry.session_files.end()) {
    key_state = file->second;
    registry.session_files.erase(file);
  }
  bool escaped = false;
  if (key_state) {
    auto written = RemoteTeleopService::write_keyboard_state(*key_state, {"escape"});
    if (written) escaped = true;
    else write_process_log(kRecordKind.word, fmt::format("Failed to request graceful recording stop: {}", written.error()));
  } else {
    write_process_log(kRecordKind.word, "Failed to request graceful recording stop: no key-state file");
  }

  auto end = std::make_shared<SessionEnd>();
  registry.ending[nickname] = end;
  auto self = std::static_pointer_cast<RemoteSessionRegistry>(registry.shared_from_this());
  std::thread(watch_record_stop, std::ref(app), std::move(self), nickname, std::move(entry), key_state, escaped,
              std::move(end))
      .detach();
  return fmt::format("Record command stop requested for nickname: {}", nickname);
}

}  // namespace studio
