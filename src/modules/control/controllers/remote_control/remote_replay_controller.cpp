/*
 * Starts and stops replays once the database has given a connection, and lists the datasets that
 * can be replayed. The listing needs neither registry nor connection, so it goes to the service
 * with no check in front of it.
 */
#include "modules/control/controllers/remote_control/remote_replay_controller.hpp"

#include "database/database_manager.hpp"
#include "modules/control/services/remote_control/remote_replay_service.hpp"

namespace studio {

std::expected<std::string, std::string> RemoteReplayController::start_remote_replay(
    Application& app, RemoteReplayProcess& registry, std::shared_ptr<DatabaseManager> database,
    RemoteReplayConfig config) {
  auto db = require_database(database);
  if (!db) return std::unexpected(db.error());
  auto shared = std::static_pointer_cast<RemoteReplayProcess>(registry.shared_from_this());
  // start_replay takes the connection before the registry, unlike the start calls for
  // teleoperation, recording, rollout and inference, so this line cannot be copied from those.
  return RemoteReplayService::start_replay(app, *db, shared, config);
}

std::expected<std::string, std::string> RemoteReplayController::stop_remote_replay(
    Application& app, RemoteReplayProcess& registry, std::shared_ptr<DatabaseManager> database, std::string nickname) {
  auto db = require_database(database);
  if (!db) return std::unexpected(db.error());
  return RemoteReplayService::stop_replay(app, *db, registry, nickname);
}

std::expected<std::vector<ReplayDatasetSummary>, std::string> RemoteReplayController::discover_replay_datasets() {
  return RemoteReplayService::discover_datasets();
}

}  // namespace studio
