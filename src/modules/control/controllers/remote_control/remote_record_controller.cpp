/*
 * Checks the database before a recording is started or stopped and then hands the connection to
 * the record service. A failed check ends the call with its error text, before the registry is
 * touched, so a running recording is left as it was.
 */
#include "modules/control/controllers/remote_control/remote_record_controller.hpp"

#include "database/database_manager.hpp"
#include "modules/control/services/remote_control/remote_record_service.hpp"

namespace studio {

std::expected<std::string, std::string> RemoteRecordController::start_remote_record(
    Application& app, RemoteRecordProcess& registry, std::shared_ptr<DatabaseManager> database,
    RemoteRecordConfig config) {
  auto db = require_database(database);
  if (!db) return std::unexpected(db.error());
  // The service takes shared ownership of the registry on a start. This works only for a registry
  // that a shared_ptr already owns.
  auto shared = std::static_pointer_cast<RemoteRecordProcess>(registry.shared_from_this());
  return RemoteRecordService::start_record(app, shared, *db, config);
}

std::expected<std::string, std::string> RemoteRecordController::stop_remote_record(
    Application& app, RemoteRecordProcess& registry, std::shared_ptr<DatabaseManager> database, std::string nickname) {
  auto db = require_database(database);
  if (!db) return std::unexpected(db.error());
  return RemoteRecordService::stop_record(app, *db, registry, nickname);
}

}  // namespace studio
