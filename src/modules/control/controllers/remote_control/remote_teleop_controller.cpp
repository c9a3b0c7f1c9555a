/*
 * Passes teleoperation requests to their service. Start and stop first need a database connection
 * and return the check's error without one, while key updates skip that check and go straight to
 * the running sessions' registries.
 */
#include "modules/control/controllers/remote_control/remote_teleop_controller.hpp"

#include "database/database_manager.hpp"
#include "modules/control/services/remote_control/remote_teleop_service.hpp"

namespace studio {

std::expected<std::string, std::string> RemoteTeleopController::start_remote_teleop(
    Application& app, RemoteTeleopProcess& registry, std::shared_ptr<DatabaseManager> database,
    RemoteTeleopConfig config) {
  auto db = require_database(database);
  if (!db) return std::unexpected(db.error());
  // The start call takes a shared_ptr, so ownership is recovered from the reference. A registry
  // not held by a shared_ptr would throw here.
  auto shared = std::static_pointer_cast<RemoteTeleopProcess>(registry.shared_from_this());
  return RemoteTeleopService::start_teleop(app, shared, *db, config);
}

std::expected<std::string, std::string> RemoteTeleopController::stop_remote_teleop(
    Application& app, RemoteTeleopProcess& registry, std::shared_ptr<DatabaseManager> database, std::string nickname) {
  auto db = require_database(database);
  if (!db) return std::unexpected(db.error());
  return RemoteTeleopService::stop_teleop(app, *db, registry, nickname);
}

std::expected<void, std::string> RemoteTeleopController::set_remote_teleop_keys(RemoteTeleopProcess& teleop,
                                                                                RemoteRecordProcess& record,
                                                                                std::string nickname,
                                                                                std::vector<std::string> keys) {
  // Both registries go along because a recording can be driven by keys too. The nickname tells the
  // service which robot the keys are for.
  return RemoteTeleopService::update_keyboard_state(teleop, record, nickname, keys);
}

}  // namespace studio
