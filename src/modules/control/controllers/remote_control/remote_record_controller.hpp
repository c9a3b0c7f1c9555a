/*
 * Entry points to start a recording from a config and to stop one by the robot's nickname. They
 * keep no state of their own, so the registry given to the stop must be the one the start was
 * given.
 */
#pragma once
#include <expected>
#include <memory>
#include <string>

#include "modules/control/services/remote_control/process_maps.hpp"
#include "modules/control/services/remote_control/remote_record_config.hpp"

namespace studio {

// Forward declarations are enough, since the signatures use both types only by reference or
// through shared_ptr.
class Application;
class DatabaseManager;

namespace RemoteRecordController {

std::expected<std::string, std::string> start_remote_record(Application& app, RemoteRecordProcess& registry,
                                                            std::shared_ptr<DatabaseManager> database,
                                                            RemoteRecordConfig config);
std::expected<std::string, std::string> stop_remote_record(Application& app, RemoteRecordProcess& registry,
                                                           std::shared_ptr<DatabaseManager> database,
                                                           std::string nickname);

}  // namespace RemoteRecordController
}  // namespace studio
