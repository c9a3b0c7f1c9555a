#pragma once
// Dataset replay: one recorded episode of a local dataset played back on the robot, and the
// list of local datasets to choose from.
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "modules/control/services/remote_control/remote_session_registry.hpp"
#include "modules/control/services/remote_control/remote_replay_config.hpp"

namespace studio {

class Application;
class Connection;

namespace RemoteReplayService {

std::expected<void, std::string> validate_config(const RemoteReplayConfig& config);
std::vector<std::string> build_command_args(const RemoteReplayConfig& config);
std::string start_line(const RemoteReplayConfig& config);
void emit_replay_info(Application& app, std::string_view nickname, std::string_view message);

// The datasets under "halvex-studio" in the library cache, sorted by name ignoring case.
std::expected<std::vector<ReplayDatasetSummary>, std::string> discover_datasets();
std::expected<std::vector<ReplayDatasetSummary>, std::string> discover_datasets_in(const std::filesystem::path& cache_dir);

std::expected<std::string, std::string> start_replay(Application& app, const std::shared_ptr<RemoteReplayProcess>& registry,
                                                     std::shared_ptr<Connection> db,
                                                     const RemoteReplayConfig& config);
std::string stop_replay(Application& app, RemoteReplayProcess& registry, std::shared_ptr<Connection> db,
                        const std::string& nickname);

}  // namespace RemoteReplayService
}  // namespace studio
