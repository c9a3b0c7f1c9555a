#include "modules/control/services/kiosk_control/kiosk_host_service.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "common/json.hpp"
#include "common/text.hpp"
#include "core/application.hpp"
#include "database/connection.hpp"
#include "modules/control/services/kiosk_control/kiosk_manual_drive_service.hpp"
#include "modules/control/services/kiosk_control/pairing_service.hpp"
#include "modules/control/services/session/supervised_session.hpp"
#include "modules/log/services/command_log_service.hpp"
#include "services/directory/directory_service.hpp"
#include "services/log/child_output_logger.hpp"
#include "services/log/log_service.hpp"
#include "services/process/child_process.hpp"

extern char** environ;

namespace studio {
namespace fs = std::filesystem;

namespace {

std::string valid_env(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !is_valid_utf8(value)) return {};
  return value;
}

Json event_payload(std::initializer_list<std::pair<const char*, Json>> members) {
  Json payload = Json::object();
  for (const auto& [key, value] : members) payload[key] = value;
  return sorted_object(payload);
}

std::string bracketed_words(const std::vector<std::string>& words) {
  std::string out = "[";
  for (std::size_t i = 0; i < words.size(); ++i) out += (i ? ", " : "") + debug_quoted(words[i]);
  return out + "]";
}

// A start that fails once its row exists closes the row as failed, so the log never shows a
// host running that never ran.
void fail_row(Connection& db, const std::string& row_id, const std::string& message) {
  (void)CommandLogService::update_robot_command_log(db, row_id, "failed", std::nullopt, message);
}

// How long a start or a second stop waits for a stop under way: its graceful and forced
// waits and the tree's end.
std::chrono::milliseconds stop_limit(const KioskHostTimings& timings) {
  return timings.graceful_wait + timings.forced_deadline + std::chrono::seconds(10);
}

// The host gets exactly the environment built for it: what build_envs left out of the
// program's own is removed.
SpawnOptions host_spawn_options(const std::vector<std::string>& words, const fs::path& fork,
                                const std::map<std::string, std::string>& env) {
  SpawnOptions options;
  options.argv = words;
  options.cwd = fork;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry = *e;
    auto eq = entry.find('=');
    if (eq != std::string_view::npos && eq > 0 && !env.count(std::string(entry.substr(0, eq))))
      options.env.emplace_back(std::string(entry.substr(0, eq)), std::nullopt);
  }
  for (const auto& [name, value] : env) options.env.emplace_back(name, value);
  options.stdin_mode = StdioMode::Inherit;
  options.stdout_mode = StdioMode::Pipe;
  options.stderr_mode = StdioMode::Pipe;
  options.operation = "the robot host";
  return options;
}

Json exit_code_of(const ExitStatus& status) { return status.code ? Json(*status.code) : Json(nullptr); }

// The bridges drive the arms the host held: once the host is gone they go too, each sent the
// empty key set first so the arms stop at once.
void stop_manual_drives(Application& app) {
  auto drives = app.state<KioskManualDriveProcess>();
  if (!drives) return;
  for (const auto& driven : drives->nicknames()) (void)KioskManualDriveService::stop_kiosk_manual_drive(*drives, driven);
}

// A host that ends by itself is seen at once: what it left may go on driving the arms, and
// the arms stay held until it is gone.
void watch_host(Application& app, KioskHostProcess& state, std::shared_ptr<Connection> db,
                const std::string& nickname, const std::shared_ptr<SessionEntry>& entry) {
  auto owner = std::static_pointer_cast<KioskHostProcess>(state.shared_from_this());
  watch_child_end(app.threads(), entry, [&app, owner, db, nickname, entry](const ExitStatus& status) {
    // What the dead host started (helpers that left its group too) goes with it.
    entry->child->signal_tree(SIGTERM);
    stop_manual_drives(app);
    reap_after_kill(entry->child,
                    app.threads().closing() ? std::chrono::milliseconds(0) : owner->host_timings.graceful_wait);
    // A new run for the same nickname may have taken the slot since; that one is not ours.
    // Out of the record before the events, so a page that hears of the end reads it ended.
    const bool current = owner->remove_if_current(nickname, entry);
    app.emit("kiosk-host-stop-success", event_payload({{"exit_code", exit_code_of(status)},
                                                       {"message", "Robot process died unexpectedly"},
                                                       {"nickname", nickname}}));
    CommandLogService::close_run_row(db, *entry->command_log_id, current ? std::optional(status) : std::nullopt);
    std::optional<std::string> message;
    if (!status.success()) message = "Robot process died unexpectedly";
    if (entry->run) entry->run->end(RunEnd::of(status, false, message));
  });
}

}  // namespace

void KioskHostService::debug_emit(Application& app, std::string_view text) {
  LogService::print_line(text);
  app.emit(kLogEvent, Json(std::string(text)));
}

std::expected<std::map<std::string, std::string>, std::string> KioskHostService::build_envs() {
  auto fork = DirectoryService::get_lerobot_halvex_dir();
  if (!fork) return std::unexpected(fork.error());
  auto bin = DirectoryService::get_virtual_env_bin_path();
  if (!bin) return std::unexpected(bin.error());
  auto pairing_dir = KioskPairingService::current_cloud_pairing_dir_path();
  if (!pairing_dir) return std::unexpected(pairing_dir.error());

  std::map<std::string, std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry = *e;
    auto eq = entry.find('=');
    if (eq == std::string_view::npos || eq == 0 || !is_valid_utf8(entry)) continue;
    env.insert_or_assign(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  const std::string src = path_text(*fork / "src");
  const std::string python_path = valid_env("PYTHONPATH");
  const std::string credentials = path_text(*pairing_dir / "cloud_device_credentials.json");
  env["PYTHONUNBUFFERED"] = "1";
  env["VIRTUAL_ENV"] = path_text(*fork / ".venv");
  env["PATH"] = path_text(*bin) + ":" + valid_env("PATH");
  env["PYTHONPATH"] = python_path.empty() ? src : src + ":" + python_path;
  env["HALVEX_DEVICE_CREDENTIALS_PATH"] = credentials;
  env["TANDRELL_CLOUD_CREDENTIALS_PATH"] = credentials;
  return env;
}

namespace {

// The start once the arms are the host's; `run` is the start's announcement.
std::expected<std::string, std::string> start_host_steps(Application& app, KioskHostProcess& state,
                                                         std::shared_ptr<Connection> db, const std::string& nickname,
                                                         const RobotOperations::Start& operation,
                                                         const std::shared_ptr<RobotRun>& run) {
  using KioskHostService::debug_emit;
  auto fork = DirectoryService::get_lerobot_halvex_dir();
  if (!fork) return std::unexpected(fork.error());
  auto bin = DirectoryService::get_virtual_env_bin_path();
  if (!bin) return std::unexpected(bin.error());

  const std::vector<std::string> words = {path_text(*bin / std::string(KioskHostService::kHostProgram))};
  const std::string command_text = words[0];

  auto row = CommandLogService::add_robot_command_log(std::string("tandrell"), nickname, *db,
                                                      "Starting kiosk host: " + command_text);
  if (!row) {
    debug_emit(app, "Command log creation failed: " + row.error());
    return std::unexpected("Failed to create command log: " + row.error());
  }
  const std::string row_id = row->id;

  auto env = KioskHostService::build_envs();
  if (!env) {
    fail_row(*db, row_id, env.error());
    return std::unexpected(env.error());
  }
  debug_emit(app, "Launching kiosk host command: " + command_text);
  if (auto it = env->find("HALVEX_DEVICE_CREDENTIALS_PATH"); it != env->end()) {
    struct stat st;
    bool exists = ::stat(it->second.c_str(), &st) == 0;
    debug_emit(app, fmt::format("Using cloud device credentials at {} (exists={})", it->second, exists));
  }

  auto options = host_spawn_options(words, *fork, *env);
  // The arms' lock stays held by the host's processes, also should this program die.
  options.held_fds = operation.held_fds();
  auto child = ChildProcess::spawn(options);
  if (!child) {
    std::string message = fmt::format("Failed to start kiosk host process: {}. Command: {}, Working dir: {}",
                                      child.error(), bracketed_words(words), debug_quoted(path_text(*fork)));
    debug_emit(app, "Failed to spawn host process: " + message);
    fail_row(*db, row_id, message);
    return std::unexpected(message);
  }
  const std::uint32_t pid = (*child)->pid();

  auto entry = std::make_shared<SessionEntry>();
  entry->child = *child;
  entry->command_log_id = row_id;
  entry->run = run;

  try {
    app.emit("kiosk-host-start-success", event_payload({{"message", "Kiosk host started successfully"},
                                                        {"nickname", nickname},
                                                        {"pid", pid}}));
  } catch (const std::exception& e) {
    // An unregistered host could never be stopped by a command: it goes with the start.
    std::string message = fmt::format("Failed to emit success event: {}", e.what());
    debug_emit(app, message);
    stop_group(*child, state.host_timings.graceful_wait);
    fail_row(*db, row_id, message);
    return std::unexpected(message);
  }

  auto out = (*child)->take_stdout();
  auto err = (*child)->take_stderr();
  state.insert(nickname, entry);
  LogService::start_logger(std::move(out), app, entry->stop_flag, fmt::format("[{}] HOST", nickname),
                           std::string(KioskHostService::kLogEvent), std::nullopt, true, false);
  LogService::start_logger(std::move(err), app, entry->stop_flag, fmt::format("[{}] HOST-ERR", nickname),
                           std::string(KioskHostService::kLogEvent), std::nullopt, true, true);
  watch_host(app, state, db, nickname, entry);
  run->running();
  return "Robot starting for nickname: " + nickname;
}

}  // namespace

std::expected<std::string, std::string> KioskHostService::start_kiosk_host(Application& app, KioskHostProcess& state,
                                                                           std::shared_ptr<Connection> db,
                                                                           const std::string& nickname) {
  // A host still being stopped holds the robot: the start waits for its end.
  state.wait_for_ending(nickname, stop_limit(state.host_timings));
  auto reservation = state.reserve_start(nickname);
  if (!reservation) {
    debug_emit(app, "Process already exists, aborting start");
    return fmt::format("Kiosk host process for nickname '{}' is already running", nickname);
  }
  // The arms take one program at a time: no host while a calibration or a torque release runs,
  // nor beside a host of another nickname. Held until the host is registered, so nothing of
  // the arms starts in between.
  auto operation = robot_operations(app)->begin_on(kKioskArms, nickname, RobotOperation::KioskHost,
                                                   "host " + robot_key(nickname), state.holds(nickname));
  if (operation) {
    const auto hosts = state.nicknames();
    auto other = std::find_if(hosts.begin(), hosts.end(),
                              [&](const std::string& host) { return robot_key(host) != robot_key(nickname); });
    if (other != hosts.end())
      operation = std::unexpected(robot_operation_refusal(RobotOperation::KioskHost, *other, RobotOperation::KioskHost));
  }
  if (!operation) {
    debug_emit(app, operation.error());
    return std::unexpected(operation.error());
  }
  auto run = robot_runs(app)->begin(app, nickname, RunKind::kKioskHost);
  auto started = start_host_steps(app, state, std::move(db), nickname, *operation, run);
  if (!started) run->end(RunEnd::failure(started.error()));
  return started;
}

namespace {

using LogService::print_line;

std::expected<std::string, std::string> stop_registered_host(Application& app, std::shared_ptr<Connection> db,
                                                             KioskHostProcess& state, const std::string& nickname,
                                                             std::shared_ptr<SessionEntry> entry, bool emit_events) {
  using KioskHostService::debug_emit;
  const auto& child = entry->child;
  const std::uint32_t pid = child->pid();
  print_line("Stopping kiosk host process for nickname: " + nickname);
  entry->stop();
  if (entry->run) entry->run->stopping();
  if (db && entry->command_log_id) CommandLogService::close_run_row(db, *entry->command_log_id);

  auto stopped = [&](const ExitStatus& status, const char* how) {
    print_line(fmt::format("Kiosk host process PID {} {} with status {}", pid, how, describe_exit_status(status)));
    if (emit_events)
      app.emit("kiosk-host-stop-success", event_payload({{"exit_code", exit_code_of(status)},
                                                         {"message", "Robot stopped successfully"},
                                                         {"nickname", nickname},
                                                         {"pid", pid}}));
    if (entry->run) entry->run->end(RunEnd::of(status, true));
    return fmt::format("Robot stopping for nickname: {}", nickname);
  };

  print_line(fmt::format("Attempting graceful termination of kiosk host process PID: {}", pid));
  // The host's whole tree, helpers that left its group included: what it started goes with it.
  const auto graceful_end = std::chrono::steady_clock::now() + state.host_timings.graceful_wait;
  child->signal_tree(SIGTERM);
  if (auto status = child->wait_for(state.host_timings.graceful_wait)) {
    // What the host left behind gets the rest of the graceful wait, then is killed.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(graceful_end - std::chrono::steady_clock::now());
    reap_after_kill(child, std::max(left, std::chrono::milliseconds(0)));
    return stopped(*status, "exited gracefully");
  }

  print_line(fmt::format("Force killing kiosk host process tree PID: {}", pid));
  std::optional<std::string> tree_error;
  if (auto killed = ProcessService::kill_process_tree(pid); !killed) tree_error = killed.error();
  std::optional<std::string> direct_error;
  if (!child->signal_tree(SIGKILL) && !child->try_wait()) direct_error = os_error_text(ESRCH);
  if (auto status = child->wait_for(state.host_timings.forced_deadline)) {
    reap_after_kill(child, std::chrono::milliseconds(0));
    return stopped(*status, "stopped");
  }

  auto some = [](const std::optional<std::string>& e, bool quote) {
    return e ? fmt::format("Some({})", quote ? debug_quoted(*e) : *e) : std::string("None");
  };
  std::string message = fmt::format("Failed to stop kiosk host process PID {} (tree kill: {}, direct kill: {})", pid,
                                    some(tree_error, true), some(direct_error, false));
  debug_emit(app, message);
  if (emit_events)
    app.emit("kiosk-host-stop-error", event_payload({{"error", message}, {"nickname", nickname}}));
  // Out of the record from here on: a later stop looks for it as a stray host.
  if (entry->run) entry->run->end(RunEnd{RunEnd::How::Stopped, std::nullopt, message});
  return std::unexpected(message);
}

// However a stop ends (an event that could not be sent throws), its mark must go, or every
// later start would wait for it.
struct FinishStop {
  KioskHostProcess& state;
  const std::string& nickname;
  std::shared_ptr<SessionEnd> end;
  ~FinishStop() { state.finish_stop(nickname, end); }
};

std::expected<std::string, std::string> stop_stray_hosts(Application& app, KioskHostProcess& state,
                                                         const std::string& nickname, bool emit_events) {
  print_line("Checking for external tandrell-host process for nickname: " + nickname);
  auto hosts = KioskHostService::find_external_kiosk_hosts();
  if (!hosts) return std::unexpected(hosts.error());
  if (hosts->empty()) {
    std::string text = fmt::format("No kiosk host process found for nickname: {}", nickname);
    if (!emit_events) return text;
    app.emit("kiosk-host-stop-error",
             event_payload({{"error", text + " (and no external tandrell-host found)"}, {"nickname", nickname}}));
    return std::unexpected(text);
  }
  for (const auto& host : *hosts) ::kill(static_cast<pid_t>(host.pid), SIGTERM);
  std::this_thread::sleep_for(state.host_timings.stray_wait);
  // A pid may have been reused in the meantime: only the process the search saw is killed.
  for (const auto& host : *hosts)
    if (KioskHostService::still_same_host(host)) ::kill(static_cast<pid_t>(host.pid), SIGKILL);
  {
    std::lock_guard lock(state.external_cache_mutex);
    state.external_cache.reset();
  }
  if (emit_events) {
    std::string ids;
    for (const auto& host : *hosts) ids += (ids.empty() ? "" : ", ") + std::to_string(host.pid);
    app.emit("kiosk-host-stop-success",
             event_payload({{"exit_code", nullptr},
                            {"message", "Stopped external tandrell-host process(es): [" + ids + "]"},
                            {"nickname", nickname},
                            {"pid", hosts->front().pid}}));
  }
  return fmt::format("Stopped external tandrell-host process(es) for nickname: {}", nickname);
}

}  // namespace

std::expected<std::string, std::string> KioskHostService::stop_kiosk_host_internal(Application& app,
                                                                                   std::shared_ptr<Connection> db,
                                                                                   KioskHostProcess& state,
                                                                                   const std::string& nickname,
                                                                                   bool emit_events) {
  // A stop already under way for the nickname is waited for, never joined: this one then
  // finds no host of ours and looks for stray ones.
  state.wait_for_ending(nickname, stop_limit(state.host_timings));
  auto end = std::make_shared<SessionEnd>();
  // The registry is not locked during the stop: other commands keep their answers meanwhile,
  // and a start of the nickname waits for the end.
  auto entry = state.take_for_stop(nickname, end);
  if (!entry) {
    // The kiosk's arms are one robot: a stop under another nickname stops this program's own
    // host as a stop, never as a stray process killed from outside.
    for (const auto& host : state.nicknames())
      if (robot_key(host) != robot_key(nickname))
        return stop_kiosk_host_internal(app, std::move(db), state, host, emit_events);
    return stop_stray_hosts(app, state, nickname, emit_events);
  }
  FinishStop finish{state, nickname, end};
  return stop_registered_host(app, std::move(db), state, nickname, std::move(entry), emit_events);
}

void KioskHostService::stop_kiosk_hosts_at_quit(Application& app, std::shared_ptr<Connection> db,
                                                KioskHostProcess& state) {
  state.stop_all(stop_limit(state.host_timings), [&](const std::string& nickname) {
    auto end = std::make_shared<SessionEnd>();
    auto entry = state.take_for_stop(nickname, end);
    FinishStop finish{state, nickname, end};
    if (entry) (void)stop_registered_host(app, db, state, nickname, std::move(entry), true);
  });
}

bool KioskHostService::is_kiosk_host_active(KioskHostProcess& state, const std::string& nickname) {
  if (state.busy(nickname)) return true;
  return has_external_kiosk_host_process();
}

}  // namespace studio
