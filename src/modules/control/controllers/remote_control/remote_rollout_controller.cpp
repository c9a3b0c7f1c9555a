/*
 * Guards the rollout service with a database check: no connection means the check's error is
 * returned and no rollout is started or stopped. With one, the call and its result pass through
 * unchanged.
 */
#include "modules/control/controllers/remote_control/remote_rollout_controller.hpp"

#include "database/database_manager.hpp"

namespace studio {

std::expected<std::string, std::string> RemoteRolloutController::start_remote_rollout(
    Application& app, RemoteRolloutProcess& registry, std::shared_ptr<DatabaseManager> database,
    RemoteRolloutConfig config) {
  auto db = require_database(database);
  if (!db) return std::unexpected(db.error());
  // Makes a second owner of the same registry, not a copy of it, and needs a registry that a
  // shared_ptr already holds.
  auto shared = std::static_pointer_cast<RemoteRolloutProcess>(registry.shared_from_this());
  return RemoteRolloutService::start_rollout(app, shared, *db, config);
}

std::expected<std::string, std::string> RemoteRolloutController::stop_remote_rollout(
    Application& app, RemoteRolloutProcess& registry, std::shared_ptr<DatabaseManager> database,
    std::string nickname) {
  auto db = require_database(database);
  if (!db) return std::unexpected(db.error());
  return RemoteRolloutService::stop_rollout(app, *db, registry, nickname);
}

}  // namespace studio
