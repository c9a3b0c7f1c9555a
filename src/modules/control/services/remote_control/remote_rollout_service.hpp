#pragma once
// Policy rollout: the library's rollout program driving a robot for a fixed time, optionally
// recording the run as a one-episode dataset, stopped gracefully through a stop-request file
// that only this session and its child know.
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_codec.hpp"
#include "modules/control/services/remote_control/remote_session_registry.hpp"
#include "modules/control/services/remote_control/session_files.hpp"

namespace studio {

class Application;
class Connection;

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

inline constexpr std::string_view kFinalizedEvent = "rollout-process-finalized";
inline constexpr std::string_view kReadyMarker = "Rollout setup complete, starting rollout";

std::expected<void, std::string> validate_config(const RemoteRolloutConfig& config);

// Lower-case ASCII letters and digits, everything else one "-"; "robot" when nothing is left.
std::string dataset_robot_slug(std::string_view nickname);

// "halvex-studio-rollout-<slug>": what every stop-request file of the nickname is named after.
std::string stop_request_stem(std::string_view nickname);
// A fresh stop-request path for one session in the private directory. The file itself is
// made only by the stop: the program reads its appearance as the request.
std::expected<std::filesystem::path, std::string> stop_request_path(SessionFiles::PrivateDirs& dirs,
                                                                   std::string_view nickname);
// Creates the file exclusively (mode 0600, no link followed) holding "stop".
std::expected<void, std::string> request_stop(const std::filesystem::path& path);

// The child's arguments after the uv program. `config.model_path` is the resolved path and
// `stop_request_path` the file this session's stop writes.
std::vector<std::string> build_command_args(const RemoteRolloutConfig& config,
                                            const std::filesystem::path& stop_request_path);

std::string start_line(const RemoteRolloutConfig& config);
void emit_rollout_info(Application& app, std::string_view nickname, std::string_view message);

std::expected<std::string, std::string> start_rollout(Application& app,
                                                      const std::shared_ptr<RemoteRolloutProcess>& registry,
                                                      std::shared_ptr<Connection> db, const RemoteRolloutConfig& config);
std::expected<std::string, std::string> stop_rollout(Application& app, RemoteRolloutProcess& registry,
                                                     std::shared_ptr<Connection> db, const std::string& nickname);

}  // namespace RemoteRolloutService
}  // namespace studio
