/*
 * Teleoperation entry points: start and stop of a session, and the update of its pressed keys.
 * Sessions live in registries that the caller passes in, so these functions can be called without
 * any setup of their own.
 */
#pragma once
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "modules/control/services/remote_control/process_maps.hpp"
#include "modules/control/services/remote_control/remote_teleop_config.hpp"

namespace studio {

class Application;
class DatabaseManager;

namespace RemoteTeleopController {

std::expected<std::string, std::string> start_remote_teleop(Application& app, RemoteTeleopProcess& registry,
                                                            std::shared_ptr<DatabaseManager> database,
                                                            RemoteTeleopConfig config);
std::expected<std::string, std::string> stop_remote_teleop(Application& app, RemoteTeleopProcess& registry,
                                                           std::shared_ptr<DatabaseManager> database,
                                                           std::string nickname);
// An empty list is how a caller says that no key is pressed. Success carries no value, so only the
// error text needs reading.
std::expected<void, std::string> set_remote_teleop_keys(RemoteTeleopProcess& teleop, RemoteRecordProcess& record,
                                                        std::string nickname, std::vector<std::string> keys);

}  // namespace RemoteTeleopController
}  // namespace studio
