#pragma once
// Policy inference: the library's rollout program with its base strategy, driving a robot for
// as long as the operator lets it (or for a given duration), stopped by ending its process tree.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_codec.hpp"
#include "modules/control/services/remote_control/remote_session_registry.hpp"

namespace studio {

class Application;
class Connection;

struct RemoteInferenceConfig {
  std::string nickname;
  std::string remote_ip;
  std::string model_path;
  std::string single_task;
  std::int32_t fps = 0;
  std::optional<double> episode_time_s;
  bool display_data = false;
  std::optional<std::string> display_ip;
  std::optional<std::int32_t> display_port;
  bool display_compressed_images = false;
};

template <>
struct RecordFields<RemoteInferenceConfig> {
  static constexpr std::string_view name = "RemoteInferenceConfig";
  static constexpr auto fields = std::make_tuple(
      field("nickname", &RemoteInferenceConfig::nickname), field("remote_ip", &RemoteInferenceConfig::remote_ip),
      field("model_path", &RemoteInferenceConfig::model_path),
      field("single_task", &RemoteInferenceConfig::single_task), field("fps", &RemoteInferenceConfig::fps),
      field("episode_time_s", &RemoteInferenceConfig::episode_time_s),
      field("display_data", &RemoteInferenceConfig::display_data),
      field("display_ip", &RemoteInferenceConfig::display_ip),
      field("display_port", &RemoteInferenceConfig::display_port),
      field("display_compressed_images", &RemoteInferenceConfig::display_compressed_images));
};

namespace RemoteInferenceService {

std::expected<void, std::string> validate_config(const RemoteInferenceConfig& config);

// The child's arguments after the uv program; `config.model_path` is the resolved path.
std::vector<std::string> build_command_args(const RemoteInferenceConfig& config);

std::string start_line(const RemoteInferenceConfig& config);
void emit_inference_info(Application& app, std::string_view nickname, std::string_view message);

std::expected<std::string, std::string> start_inference(Application& app,
                                                        const std::shared_ptr<RemoteInferenceProcess>& registry,
                                                        std::shared_ptr<Connection> db,
                                                        const RemoteInferenceConfig& config);
// Ends the child's whole process tree, so the policy never goes on driving the robot.
std::string stop_inference(Application& app, RemoteInferenceProcess& registry, std::shared_ptr<Connection> db,
                           const std::string& nickname);

}  // namespace RemoteInferenceService
}  // namespace studio
