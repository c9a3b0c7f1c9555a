#include "modules/control/services/remote_control/remote_inference_service.hpp"

#include <signal.h>

#include <thread>

#include <fmt/format.h>

#include "common/json.hpp"
#include "common/text.hpp"
#include "core/application.hpp"
#include "modules/control/services/remote_control/duration_text.hpp"
#include "modules/control/services/remote_control/policy_model_path.hpp"
#include "modules/control/services/remote_control/remote_command_runtime.hpp"
#include "modules/control/services/remote_control/remote_command_utils.hpp"
#include "modules/control/services/remote_control/remote_session.hpp"
#include "modules/log/services/command_log_service.hpp"
#include "services/process/process_service.hpp"

namespace studio::RemoteInferenceService {
namespace {

bool blank(const std::string& text) { return trim_unicode_whitespace(text).empty(); }

void start_inference_relay(const SessionContext& session, ChildStdout out, ChildStderr err) {
  relay_command_events(session.entry->child, std::move(out), std::move(err), [session](const CommandEvent& event) {
    // A stopped session says nothing more: the killed child's last lines are dropped.
    if (session.entry->stop_flag->load()) return false;
    switch (event.kind) {
      case CommandEvent::Kind::Stdout:
      case CommandEvent::Kind::Stderr: {
        std::string line = clean_output_line(event.text);
        if (!line.empty()) relay_line(session, kInferenceKind, line);
        return true;
      }
      case CommandEvent::Kind::Error:
        relay_line(session, kInferenceKind, fmt::format("Inference shell error: {}", event.text));
        return true;
      case CommandEvent::Kind::Terminated:
        relay_line(session, kInferenceKind, termination_line("Inference", event.status.code, event.status.signal));
        return false;
    }
    return true;
  });
}

}  // namespace

std::expected<void, std::string> validate_config(const RemoteInferenceConfig& config) {
  if (blank(config.nickname)) return std::unexpected("Inference requires a robot nickname.");
  if (blank(config.remote_ip)) return std::unexpected("Inference requires a robot host or IP address.");
  if (blank(config.model_path)) return std::unexpected("Inference requires a model path.");
  if (auto model = remote_command_utils::validate_rollout_model_path(config.model_path); !model) {
    return std::unexpected(model.error());
  }
  if (blank(config.single_task)) return std::unexpected("Inference requires a task description.");
  if (config.fps <= 0) return std::unexpected("Inference requires FPS greater than 0.");
  if (config.episode_time_s && *config.episode_time_s <= 0) {
    return std::unexpected("Inference duration must be greater than 0 when provided.");
  }
  if (config.display_port && *config.display_port <= 0) {
    return std::unexpected("Inference display port must be greater than 0 when provided.");
  }
  return {};
}

std::vector<std::string> build_command_args(const RemoteInferenceConfig& config) {
  std::vector<std::string> args{
      "run",
      "--no-sync",
      "lerobot-rollout",
      "--strategy.type=base",
      "--policy.path=" + trim_unicode_whitespace(config.model_path),
      "--robot.type=tandrell_client",
      "--robot.id=tandrell",
      "--robot.remote_ip=" + trim_unicode_whitespace(config.remote_ip),
      "--task=" + trim_unicode_whitespace(config.single_task),
      fmt::format("--fps={}", config.fps),
  };
  if (config.episode_time_s) args.push_back("--duration=" + format_decimal(*config.episode_time_s));
  args.push_back(std::string("--display_data=") + (config.display_data ? "true" : "false"));
  if (config.display_ip && !blank(*config.display_ip)) {
    args.push_back("--display_ip=" + trim_unicode_whitespace(*config.display_ip));
  }
  if (config.display_port) args.push_back(fmt::format("--display_port={}", *config.display_port));
  if (config.display_compressed_images) args.push_back("--display_compressed_images=true");
  return args;
}

std::string start_line(const RemoteInferenceConfig& config) {
  return fmt::format("Starting inference: nickname={}, remote_ip={}, model_path={}, task={}, fps={}, duration={}",
                     config.nickname, config.remote_ip, config.model_path, config.single_task, config.fps,
                     optional_seconds_debug_text(config.episode_time_s));
}

void emit_inference_info(Application& app, std::string_view nickname, std::string_view message) {
  app.emit(kInferenceKind.log_event(), Json(session_line(nickname, message)));
}

std::expected<std::string, std::string> start_inference(Application& app,
                                                        const std::shared_ptr<RemoteInferenceProcess>& registry,
                                                        std::shared_ptr<Connection> db,
                                                        const RemoteInferenceConfig& request) {
  if (auto valid = validate_config(request); !valid) return std::unexpected(valid.error());
  const std::string& nickname = request.nickname;
  auto start_lock = registry->start_lock(nickname);
  std::lock_guard serialised(*start_lock);

  if (registry->find(nickname)) {
    (void)stop_inference(app, *registry, db, nickname);
    std::this_thread::sleep_for(registry->timings.restart_pause);
  }

  auto runtime = resolve_uv_runtime(app);
  if (!runtime) {
    write_process_log(kInferenceKind.word, runtime.error());
    return std::unexpected(runtime.error());
  }
  auto model = remote_command_utils::resolve_policy_model_path(request.model_path, runtime->working_dir);
  if (!model) return std::unexpected(model.error());
  RemoteInferenceConfig config = request;
  config.model_path = *model;

  LaunchPlan plan{kInferenceKind, nickname, std::move(*runtime), build_command_args(config)};
  plan.display = format_command_for_display(plan.args);
  plan.spawn_failure = "Failed to start inference (shell)";
  plan.died_message = "Inference process died unexpectedly";
  plan.unbuffered = false;
  plan.start_relay = start_inference_relay;

  const std::string first = start_line(config);
  write_process_log(kInferenceKind.word, first);
  write_process_log(kInferenceKind.word, "\tCommand: " + plan.display);
  emit_inference_info(app, nickname, first);

  auto launched = launch_session(app, registry, std::move(db), std::move(plan));
  if (!launched) return std::unexpected(launched.error());
  return fmt::format("Inference command started successfully for nickname: {}", nickname);
}

std::string stop_inference(Application& app, RemoteInferenceProcess& registry, std::shared_ptr<Connection> db,
                           const std::string& nickname) {
  std::lock_guard lock(registry.mutex);
  auto it = registry.entries.find(nickname);
  if (it == registry.entries.end()) {
    std::string result = fmt::format("Inference process not found. Stop command sent for nickname: {}", nickname);
    write_process_log(kInferenceKind.word, result);
    return result;
  }
  auto entry = std::move(it->second);
  registry.entries.erase(it);
  entry->stop_flag->store(true);
  if (db && entry->command_log_id) CommandLogService::close_run_row(db, *entry->command_log_id);

  // Killing only uv would leave the policy program it runs driving the robot: the whole tree
  // goes, and its process group with it.
  const std::uint32_t pid = entry->child->pid();
  if (auto killed = ProcessService::kill_process_tree(pid); !killed) {
    write_process_log(kInferenceKind.word, fmt::format("Failed to kill inference process: {}", killed.error()));
  }
  entry->child->signal_group(SIGTERM);
  // A program that ignores TERM is killed once the grace time is over; the stop does not wait.
  std::thread([child = entry->child, limit = registry.timings.reap_limit] { reap_after_kill(child, limit); }).detach();
  return fmt::format("Inference command stop sent for nickname: {}", nickname);
}

}  // namespace studio::RemoteInferenceService
