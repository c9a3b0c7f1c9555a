/*
 * Puts a database check in front of the inference service: both functions turn the manager into a
 * connection first and return its error unchanged, so the service never runs without one. After
 * that the service's own result is passed straight back.
 */
#include "modules/control/controllers/remote_control/remote_inference_controller.hpp"

#include "database/database_manager.hpp"

namespace studio {

std::expected<std::string, std::string> RemoteInferenceController::start_remote_inference(
    Application& app, RemoteInferenceProcess& registry, std::shared_ptr<DatabaseManager> database,
    RemoteInferenceConfig config) {
  auto db = require_database(database);
  if (!db) return std::unexpected(db.error());
  // The registry must already be owned by a shared_ptr, or shared_from_this throws
  // std::bad_weak_ptr. The cast only restores the registry's type.
  auto shared = std::static_pointer_cast<RemoteInferenceProcess>(registry.shared_from_this());
  return RemoteInferenceService::start_inference(app, shared, *db, config);
}

std::expected<std::string, std::string> RemoteInferenceController::stop_remote_inference(
    Application& app, RemoteInferenceProcess& registry, std::shared_ptr<DatabaseManager> database,
    std::string nickname) {
  auto db = require_database(database);
  if (!db) return std::unexpected(db.error());
  return RemoteInferenceService::stop_inference(app, *db, registry, nickname);
}

}  // namespace studio
