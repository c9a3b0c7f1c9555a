#include "modules/control/services/remote_control/remote_teleop_service.hpp"

#include <thread>

#include <fmt/format.h>

#include "common/json.hpp"
#include "common/text.hpp"
#include "core/application.hpp"
#include "modules/control/services/remote_control/remote_command_runtime.hpp"
#include "modules/control/services/remote_control/remote_command_utils.hpp"
#include "modules/control/services/remote_control/remote_session.hpp"
#include "modules/control/services/remote_control/session_files.hpp"
#include "modules/log/services/command_log_service.hpp"
#include "services/process/process_service.hpp"

namespace studio {
namespace fs = std::filesystem;

namespace {

bool blank(std::string_view s) { return trim_unicode_whitespace(s).empty(); }

// Writes the keys into the file of the nickname's running session in one registry.
std::expected<bool, std::string> write_session_keys(RemoteSessionRegistry& registry, const std::string& nickname,
                                                    const std::vector<std::string>& keys) {
  std::lock_guard lock(registry.mutex);
  auto entry = registry.entries.find(nickname);
  if (entry == registry.entries.end()) return false;
  auto file = registry.session_files.find(entry->second->stop_flag);
  if (file == registry.session_files.end()) return false;
  auto written = RemoteTeleopService::write_keyboard_state(file->second, keys);
  if (!written) return std::unexpected(written.error());
  return true;
}

void start_teleop_relay(const SessionContext& session, ChildStdout out, ChildStderr err) {
  auto ready = std::make_shared<bool>(false);
  relay_command_events(session.entry->child, std::move(out), std::move(err),
                       [session, ready](const CommandEvent& event) {
                         const StopFlag& stopped = session.entry->stop_flag;
                         if (stopped->load()) return false;
                         switch (event.kind) {
                           case CommandEvent::Kind::Stdout:
                           case CommandEvent::Kind::Stderr: {
                             std::string line = clean_output_line(event.text);
                             if (line.empty()) return true;
                             if (event.kind == CommandEvent::Kind::Stdout &&
                                 line.find("Teleop loop time:") != std::string::npos) {
                               if (!*ready) {
                                 *ready = true;
                                 RemoteTeleopService::emit_teleop_info(*session.app, session.nickname,
                                                                       "Teleop ready: control loop is running.");
                               }
                               return true;
                             }
                             relay_line(session, kTeleopKind, line);
                             return true;
                           }
                           case CommandEvent::Kind::Error:
                             relay_line(session, kTeleopKind, fmt::format("Teleop shell error: {}", event.text));
                             return true;
                           case CommandEvent::Kind::Terminated:
                             relay_line(session, kTeleopKind,
                                        termination_line("Teleop", event.status.code, event.status.signal));
                             // Ended by itself: its key-state file has no reader any more.
                             if (!stopped->load()) discard_session_file(*session.registry, stopped);
                             return false;
                         }
                         return true;
                       });
}

}  // namespace

std::expected<void, std::string> RemoteTeleopService::validate_config(const RemoteTeleopConfig& c) {
  if (blank(c.nickname)) return std::unexpected(std::string("Teleoperation requires a robot nickname."));
  if (blank(c.remote_ip)) return std::unexpected(std::string("Teleoperation requires a robot host or IP address."));
  if (blank(c.keyboard)) return std::unexpected(std::string("Teleoperation requires a keyboard or input device."));
  if (c.fps <= 0) return std::unexpected(std::string("Teleoperation requires FPS greater than 0."));
  return {};
}

std::vector<std::string> RemoteTeleopService::build_command_args(const RemoteTeleopConfig& c,
                                                                 const fs::path& key_state_file) {
  return {
      "run",
      "--no-sync",
      "lerobot-teleoperate",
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
      fmt::format("--fps={}", c.fps),
      std::string("--display_data=") + (c.display_data ? "true" : "false"),
  };
}

std::string RemoteTeleopService::start_line(const RemoteTeleopConfig& c) {
  return fmt::format(
      "Starting remote teleop: nickname={}, remote_ip={}, left_arm_port={}, right_arm_port={}, keyboard={}, fps={}",
      c.nickname, c.remote_ip, c.left_arm_port, c.right_arm_port, c.keyboard, c.fps);
}

void RemoteTeleopService::emit_teleop_info(Application& app, std::string_view nickname, std::string_view message) {
  app.emit(kTeleopKind.log_event(), Json(session_line(nickname, message)));
}

std::string RemoteTeleopService::keyboard_state_stem(std::string_view nickname) {
  return "tandrell-keyboard-" + SessionFiles::sanitize_nickname(nickname);
}

std::expected<fs::path, std::string> RemoteTeleopService::create_keyboard_state(std::string_view nickname) {
  auto dir = SessionFiles::private_dir();
  if (!dir) return std::unexpected(dir.error());
  auto file = SessionFiles::create_session_file(*dir, keyboard_state_stem(nickname), ".json", "[]");
  if (!file) return std::unexpected("Failed to update keyboard state at " + file.error());
  return file;
}

std::expected<void, std::string> RemoteTeleopService::write_keyboard_state(const fs::path& path,
                                                                           const std::vector<std::string>& keys) {
  std::string encoded;
  try {
    encoded = Json(keys).dump();
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("Failed to encode keyboard state: {}", json_error_text(e)));
  }
  auto written = SessionFiles::rewrite_session_file(path, encoded);
  if (!written)
    return std::unexpected(fmt::format("Failed to update keyboard state at {}: {}", path_text(path), written.error()));
  return {};
}

std::expected<void, std::string> RemoteTeleopService::update_keyboard_state(RemoteTeleopProcess& teleop,
                                                                            RemoteRecordProcess& record,
                                                                            const std::string& nickname,
                                                                            const std::vector<std::string>& keys) {
  for (RemoteSessionRegistry* registry : {static_cast<RemoteSessionRegistry*>(&teleop),
                                          static_cast<RemoteSessionRegistry*>(&record)}) {
    auto written = write_session_keys(*registry, nickname, keys);
    if (!written) return std::unexpected(written.error());
  }
  return {};
}

std::expected<std::string, std::string> RemoteTeleopService::start_teleop(
    Application& app, const std::shared_ptr<RemoteTeleopProcess>& registry, std::shared_ptr<Connection> db,
    const RemoteTeleopConfig& config) {
  if (auto valid = validate_config(config); !valid) return std::unexpected(valid.error());
  const std::string& nickname = config.nickname;
  auto start_lock = registry->start_lock(nickname);
  std::lock_guard serialised(*start_lock);

  if (registry->find(nickname)) {
    (void)stop_teleop(app, *registry, db, nickname);
    std::this_thread::sleep_for(registry->timings.restart_pause);
  }

  auto runtime = resolve_uv_runtime(app);
  if (!runtime) {
    write_process_log(kTeleopKind.word, runtime.error());
    return std::unexpected(runtime.error());
  }
  auto key_state = create_keyboard_state(nickname);
  if (!key_state) return std::unexpected(key_state.error());

  LaunchPlan plan{kTeleopKind, nickname, std::move(*runtime), build_command_args(config, *key_state)};
  plan.display = format_command_for_display(plan.args);
  plan.spawn_failure = "Failed to start teleop (shell)";
  plan.died_message = "Teleop process died unexpectedly";
  plan.session_file = *key_state;
  plan.start_relay = start_teleop_relay;

  const std::string first = start_line(config);
  const std::string command = "\tCommand: " + plan.display;
  write_process_log(kTeleopKind.word, first);
  write_process_log(kTeleopKind.word, command);
  emit_teleop_info(app, nickname, first);
  emit_teleop_info(app, nickname, command);

  auto launched = launch_session(app, registry, std::move(db), std::move(plan));
  if (!launched) return std::unexpected(launched.error());
  return fmt::format("Remote teleop command started successfully for nickname: {}", nickname);
}

std::string RemoteTeleopService::stop_teleop(Application& app, RemoteTeleopProcess& registry,
                                             std::shared_ptr<Connection> db, const std::string& nickname) {
  std::shared_ptr<ManagedProcess> entry;
  std::optional<fs::path> key_state;
  std::string result;
  {
    std::lock_guard lock(registry.mutex);
    auto it = registry.entries.find(nickname);
    if (it == registry.entries.end()) {
      result = fmt::format("Teleop process not found. Stop command sent for nickname: {}", nickname);
      write_process_log(kTeleopKind.word, result);
      return result;
    }
    entry = std::move(it->second);
    registry.entries.erase(it);
    entry->stop_flag->store(true);
    if (db && entry->command_log_id) CommandLogService::close_run_row(db, *entry->command_log_id);
    if (auto killed = ProcessService::kill_process_tree(entry->child->pid()); !killed)
      write_process_log(kTeleopKind.word, fmt::format("Failed to kill teleop process tree: {}", killed.error()));
    if (auto file = registry.session_files.find(entry->stop_flag); file != registry.session_files.end()) {
      key_state = file->second;
      registry.session_files.erase(file);
    }
    if (key_state) SessionFiles::remove_session_file(*key_state);
    result = fmt::format("Teleop command stop sent for nickname: {}", nickname);
  }
  return result;
}

}  // namespace studio
