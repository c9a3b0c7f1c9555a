#include "modules/control/services/remote_control/remote_inference_service.hpp"

#include <fmt/format.h>

#include "common/text.hpp"
#include "modules/control/services/remote_control/duration_text.hpp"
#include "modules/control/services/remote_control/policy_model_path.hpp"

namespace studio::RemoteInferenceService {
namespace {
bool blank(const std::string& text) { return trim_unicode_whitespace(text).empty(); }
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
  if (config.episode_time_s) args.push_back("--duration=" + duration_argument_text(*config.episode_time_s));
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

}  // namespace studio::RemoteInferenceService
