#include "modules/control/services/remote_control/remote_rollout_service.hpp"

#include <fmt/format.h>

#include "common/text.hpp"
#include "modules/control/services/remote_control/duration_text.hpp"
#include "modules/control/services/remote_control/policy_model_path.hpp"

namespace studio::RemoteRolloutService {

std::expected<void, std::string> validate_config(const RemoteRolloutConfig& config) {
  auto blank = [](const std::string& text) { return trim_unicode_whitespace(text).empty(); };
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

std::string dataset_robot_slug(std::string_view nickname) {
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

std::string stop_request_file_name(std::string_view nickname) {
  return "halvex-studio-rollout-" + dataset_robot_slug(nickname) + ".stop";
}

std::vector<std::string> build_command_args(const RemoteRolloutConfig& config,
                                            const std::filesystem::path& stop_request_path) {
  std::string duration = duration_argument_text(config.duration);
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

std::string start_line(const RemoteRolloutConfig& config) {
  return fmt::format("Starting rollout: nickname={}, remote_ip={}, model_path={}, duration={}, task={}, recording={}",
                     config.nickname, config.remote_ip, config.model_path, duration_argument_text(config.duration),
                     config.task, config.record_data ? "true" : "false");
}

}  // namespace studio::RemoteRolloutService
