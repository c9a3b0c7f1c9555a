/*
 * Start and stop of a policy rollout, told apart by their last argument: a full config to start,
 * the robot's nickname to stop. The caller owns the registry that links the two calls.
 */
#pragma once
#include <expected>
#include <memory>
#include <string>

#include "modules/control/services/remote_control/process_maps.hpp"
#include "modules/control/services/remote_control/remote_rollout_service.hpp"

namespace studio {

// Only names are needed here, and the source file includes the database header for its check.
class Application;
class DatabaseManager;

namespace RemoteRolloutController {

std::expected<std::string, std::string> start_remote_rollout(Application& app, RemoteRolloutProcess& registry,
                                                             std::shared_ptr<DatabaseManager> database,
                                                             RemoteRolloutConfig config);
std::expected<std::string, std::string> stop_remote_rollout(Application& app, RemoteRolloutProcess& registry,
                                                            std::shared_ptr<DatabaseManager> database,
                                                            std::string nickname);

}  // namespace RemoteRolloutController
}  // namespace studio
