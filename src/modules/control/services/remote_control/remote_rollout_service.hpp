#pragma once
// Policy rollout: the library's rollout program driving a robot for a fixed time, optionally
// recording the run as a one-episode dataset, stopped gracefully through a stop-request file.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_codec.hpp"

namespace studio {

struct RemoteRolloutConfig {
  std::string nickname;
  std::string remote_ip;
  std::string model_path;
  std::string task;
  double duration = 0.0;
  bool display_data = false;
  bool record_data = true;
};

template <>
struct RecordFields<RemoteRolloutConfig> {
  static constexpr std::string_view name = "RemoteRolloutConfig";
  static constexpr auto fields = std::make_tuple(
      field("nickname", &RemoteRolloutConfig::nickname), field("remote_ip", &RemoteRolloutConfig::remote_ip),
      field("model_path", &RemoteRolloutConfig::model_path), field("task", &RemoteRolloutConfig::task),
      field("duration", &RemoteRolloutConfig::duration),
      field_with_default("display_data", &RemoteRolloutConfig::display_data),
      field_with_default("record_data", &RemoteRolloutConfig::record_data));
};

namespace RemoteRolloutService {

inline constexpr std::string_view kKind = "rollout";
inline constexpr std::string_view kLogEvent = "rollout-log";
inline constexpr std::string_view kShutdownEvent = "rollout-process-shutdown";
inline constexpr std::string_view kFinalizedEvent = "rollout-process-finalized";
inline constexpr std::string_view kCommandLogRobotType = "tandrell-rollout";
inline constexpr std::string_view kDiedMessage = "Rollout process died unexpectedly";
inline constexpr std::string_view kReadyMarker = "Rollout setup complete, starting rollout";

std::expected<void, std::string> validate_config(const RemoteRolloutConfig& config);

// Lower-case ASCII letters and digits, everything else one "-"; "robot" when nothing is left.
std::string dataset_robot_slug(std::string_view nickname);

// The stop-request file name a nickname's rollout uses: "halvex-studio-rollout-<slug>.stop".
std::string stop_request_file_name(std::string_view nickname);

// The child's arguments after the uv program. `config.model_path` is the resolved path and
// `stop_request_path` the file this session's stop writes.
std::vector<std::string> build_command_args(const RemoteRolloutConfig& config,
                                            const std::filesystem::path& stop_request_path);

std::string start_line(const RemoteRolloutConfig& config);

}  // namespace RemoteRolloutService
}  // namespace studio
