/*
 * Replay entry points: a start by config, a stop by nickname and a listing of datasets. The first
 * two work on a registry and a database manager supplied by the caller, while the listing takes no
 * input at all.
 */
#pragma once
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "modules/control/services/remote_control/process_maps.hpp"
#include "modules/control/services/remote_control/remote_replay_config.hpp"

namespace studio {

class Application;
class DatabaseManager;

namespace RemoteReplayController {

std::expected<std::string, std::string> start_remote_replay(Application& app, RemoteReplayProcess& registry,
                                                            std::shared_ptr<DatabaseManager> database,
                                                            RemoteReplayConfig config);
std::expected<std::string, std::string> stop_remote_replay(Application& app, RemoteReplayProcess& registry,
                                                           std::shared_ptr<DatabaseManager> database,
                                                           std::string nickname);
// An empty vector is a success with nothing found, and a failed search arrives as the error text
// instead.
std::expected<std::vector<ReplayDatasetSummary>, std::string> discover_replay_datasets();

}  // namespace RemoteReplayController
}  // namespace studio
