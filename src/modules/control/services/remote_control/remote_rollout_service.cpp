#include "modules/control/services/remote_control/remote_rollout_service.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include <fmt/format.h>

#include "common/json.hpp"
#include "common/text.hpp"
#include "database/uuid.hpp"
#include "core/application.hpp"
#include "modules/control/services/remote_control/policy_model_path.hpp"
#include "modules/control/services/remote_control/remote_command_runtime.hpp"
#include "modules/control/services/remote_control/remote_command_utils.hpp"
#include "modules/control/services/remote_control/remote_session.hpp"
#include "modules/control/services/remote_control/session_files.hpp"
#include "modules/log/services/command_log_service.hpp"
#include "services/process/process_service.hpp"
#include "services/process/program_runner.hpp"

namespace studio {
namespace fs = std::filesystem;

namespace {

bool blank(std::string_view text) { return trim_unicode_whitespace(text).empty(); }

void start_rollout_relay(const SessionContext& session, ChildStdout out, ChildStderr err, fs::path stop_file) {
  auto ready = std::make_shared<bool>(false);
  // The stop flag is not read: after a stop request the finishing child's output, the saving
  // of its dataset, still reaches the frontend and the log.
  relay_command_events(
      session.entry->child, std::move(out), std::move(err),
      [session, ready, stop_file = std::move(stop_file)](const CommandEvent& event) {
        switch (event.kind) {
          case CommandEvent::Kind::Stdout:
          case CommandEvent::Kind::Stderr: {
            std::string line = clean_output_line(event.text);
            if (line.empty()) return true;
            if (!*ready && line.find(RemoteRolloutService::kReadyMarker) != std::string::npos) {
              *ready = true;
              RemoteRolloutService::emit_rollout_info(*session.app, session.nickname,
                                                      "Rollout ready: control loop is running.");
            }
            relay_line(session, kRolloutKind, line);
            return true;
          }
          case CommandEvent::Kind::Error:
            relay_line(session, kRolloutKind, fmt::format("Rollout shell error: {}", event.text));
            return true;
          case CommandEvent::Kind::Terminated:
            relay_line(session, kRolloutKind, termination_line("Rollout", event.status.code, event.status.signal));
            if (!session.entry->stop_flag->load()) discard_session_file(*session.registry, session.entry->stop_flag);
            SessionFiles::remove_session_file(stop_file);
            return false;
        }
        return true;
      });
}

void watch_rollout_stop(Application& app, std::shared_ptr<RemoteSessionRegistry> registry, std::string nickname,
                        std::shared_ptr<ManagedProcess> entry, std::optional<fs::path> stop_file, bool requested,
                        std::shared_ptr<SessionEnd> end) {
  const auto& timings = registry->timings;
  const std::uint32_t pid = entry->child->pid();
  bool gone = wait_until_gone(pid, requested ? timings.rollout_finalize_limit : std::chrono::milliseconds(0),
                              timings.stop_poll);
  bool forced = !gone && ProcessService::is_process_alive(pid);
  if (forced) {
    write_process_log(kRolloutKind.word,
                      "Rollout did not finish within its shutdown window; forcing its process tree to stop.");
    if (auto killed = ProcessService::kill_process_tree(pid); !killed) {
      write_process_log(kRolloutKind.word, fmt::format("Failed to kill rollout process tree: {}", killed.error()));
      entry->child->signal_group(SIGKILL);
    }
    reap_after_kill(entry->child, timings.reap_limit);
  }
  if (stop_file) SessionFiles::remove_session_file(*stop_file);
  RemoteRolloutService::emit_rollout_info(app, nickname,
                                          forced ? "Rollout stopped before dataset finalization completed."
                                                 : "Rollout stopped and recorded data is saved.");
  Json payload = Json::object();
  payload["nickname"] = nickname;
  payload["forced"] = forced;
  app.emit(RemoteRolloutService::kFinalizedEvent, sorted_object(std::move(payload)));
  {
    std::lock_guard lock(registry->mutex);
    if (auto it = registry->ending.find(nickname); it != registry->ending.end() && it->second == end)
      registry->ending.erase(it);
  }
  end->finish();
}

// SIGINT to what uv runs, when no stop request could be written; in place only when pkill
// found and signalled the program.
bool interrupt_program(std::uint32_t pid) {
  auto ran = ProgramRunner::run({"pkill", "-INT", "-P", std::to_string(pid)});
  return ran && ran->status.success();
}

}  // namespace

std::expected<void, std::string> RemoteRolloutService::validate_config(const RemoteRolloutConfig& config) {
  if (blank(config.nickname)) return std::unexpected("Rollout requires a robot nickname.");
  if (blank(config.remote_ip)) return std::unexpected("Rollout requires a robot host or IP address.");
  if (blank(config.model_path)) return std::unexpected("Rollout requires a model path.");
  if (auto model = remote_command_utils::validate_rollout_model_path(config.model_path); !model) {
    return std::unexpected(model.error());
  }
  if (blank(config.task)) return std::unexpected("Rollout requires a task description.");
  if (!(config.duration > 0)) return std::unexpected("Rollout duration must be greater than 0.");
  return {};
}

std::string RemoteRolloutService::dataset_robot_slug(std::string_view nickname) {
  std::string trimmed = trim_unicode_whitespace(nickname);
  std::string_view rest = trimmed;
  while (!rest.empty() && rest.front() == '@') rest.remove_prefix(1);
  std::string slug;
  for (std::size_t i = 0; i < rest.size(); ++i) {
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
  auto first = slug.find_first_not_of('-');
  if (first == std::string::npos) return "robot";
  auto last = slug.find_last_not_of('-');
  return slug.substr(first, last - first + 1);
}

std::string RemoteRolloutService::stop_request_stem(std::string_view nickname) {
  return "halvex-studio-rollout-" + dataset_robot_slug(nickname);
}

std::expected<fs::path, std::string> RemoteRolloutService::stop_request_path(std::string_view nickname) {
  auto dir = SessionFiles::private_dir();
  if (!dir) return std::unexpected(dir.error());
  // Unique per session: nicknames sharing a slug, and a restart while the previous program
  // still finalises, never touch each other's request.
  return *dir / fmt::format("{}-{}.stop", stop_request_stem(nickname), new_uuid_v7());
}

std::expected<void, std::string> RemoteRolloutService::request_stop(const fs::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  static constexpr std::string_view kStop = "stop";
  std::size_t done = 0;
  while (done < kStop.size()) {
    ssize_t n = ::write(fd, kStop.data() + done, kStop.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int error = errno;
      ::close(fd);
      ::unlink(path.c_str());
      return std::unexpected(os_error_text(error));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return std::unexpected(os_error_text(errno));
  return {};
}

std::vector<std::string> RemoteRolloutService::build_command_args(const RemoteRolloutConfig& config,
                                                                  const fs::path& stop_request_path) {
  std::string duration = format_decimal(config.duration);
  std::string task = trim_unicode_whitespace(config.task);
  std::vector<std::string> args{"run", "--no-sync", "lerobot-rollout"};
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

void RemoteRolloutService::emit_rollout_info(Application& app, std::string_view nickname, std::string_view message) {
  app.emit(kRolloutKind.log_event(), Json(session_line(nickname, message)));
}

std::expected<std::string, std::string> RemoteRolloutService::start_rollout(
    Application& app, const std::shared_ptr<RemoteRolloutProcess>& registry, std::shared_ptr<Connection> db,
    const RemoteRolloutConfig& request) {
  if (auto valid = validate_config(request); !valid) return std::unexpected(valid.error());
  const std::string& nickname = request.nickname;
  auto start_lock = registry->start_lock(nickname);
  std::lock_guard serialised(*start_lock);

  if (registry->find(nickname)) {
    (void)stop_rollout(app, *registry, db, nickname);
    std::this_thread::sleep_for(registry->timings.restart_pause);
  }
  // A stopped rollout of this robot may still be saving its dataset, whose repo id the new
  // one shares; the new program starts once the old one is done or forced down.
  registry->wait_for_ending(nickname, registry->timings.rollout_finalize_limit + registry->timings.reap_limit);

  auto runtime = resolve_uv_runtime(app);
  if (!runtime) {
    write_process_log(kRolloutKind.word, runtime.error());
    return std::unexpected(runtime.error());
  }
  auto stop_file = stop_request_path(nickname);
  if (!stop_file) {
    write_process_log(kRolloutKind.word, stop_file.error());
    return std::unexpected(stop_file.error());
  }
  auto model = remote_command_utils::resolve_policy_model_path(request.model_path, runtime->working_dir);
  if (!model) return std::unexpected(model.error());
  RemoteRolloutConfig config = request;
  config.model_path = *model;

  LaunchPlan plan{kRolloutKind, nickname, std::move(*runtime), build_command_args(config, *stop_file)};
  plan.display = format_command_for_display(plan.args);
  plan.spawn_failure = "Failed to start rollout (shell)";
  plan.died_message = "Rollout process died unexpectedly";
  plan.session_file = *stop_file;
  plan.start_relay = [file = *stop_file](const SessionContext& session, ChildStdout out, ChildStderr err) {
    start_rollout_relay(session, std::move(out), std::move(err), file);
  };

  const std::string first = start_line(config);
  write_process_log(kRolloutKind.word, first);
  write_process_log(kRolloutKind.word, "\tCommand: " + plan.display);
  emit_rollout_info(app, nickname, first);

  auto launched = launch_session(app, registry, std::move(db), std::move(plan));
  if (!launched) return std::unexpected(launched.error());
  return fmt::format("Rollout command started successfully for nickname: {}", nickname);
}

std::expected<std::string, std::string> RemoteRolloutService::stop_rollout(Application& app,
                                                                           RemoteRolloutProcess& registry,
                                                                           std::shared_ptr<Connection> db,
                                                                           const std::string& nickname) {
  std::lock_guard lock(registry.mutex);
  auto it = registry.entries.find(nickname);
  if (it == registry.entries.end()) {
    std::string message = fmt::format("Rollout process not found for nickname: {}", nickname);
    write_process_log(kRolloutKind.word, message);
    return std::unexpected(message);
  }
  auto entry = std::move(it->second);
  registry.entries.erase(it);
  entry->stop_flag->store(true);
  const std::uint32_t pid = entry->child->pid();
  if (db && entry->command_log_id) CommandLogService::close_run_row(db, *entry->command_log_id);
  emit_rollout_info(app, nickname, "Stopping rollout and finalizing recorded data...");

  std::optional<fs::path> stop_file;
  if (auto file = registry.session_files.find(entry->stop_flag); file != registry.session_files.end()) {
    stop_file = file->second;
    registry.session_files.erase(file);
  }
  bool requested = false;
  if (stop_file) {
    if (auto written = request_stop(*stop_file)) {
      requested = true;
    } else {
      write_process_log(kRolloutKind.word, fmt::format("Failed to request graceful rollout shutdown through {}: {}",
                                                       path_text(*stop_file), written.error()));
      requested = interrupt_program(pid);
    }
  }
  // Without a file the program has already ended on its own (its relay took the file away).

  auto end = std::make_shared<SessionEnd>();
  registry.ending[nickname] = end;
  auto self = std::static_pointer_cast<RemoteSessionRegistry>(registry.shared_from_this());
  std::thread(watch_rollout_stop, std::ref(app), std::move(self), nickname, std::move(entry), stop_file, requested,
              std::move(end))
      .detach();
  return fmt::format("Rollout command stop sent for nickname: {}", nickname);
}

}  // namespace studio
