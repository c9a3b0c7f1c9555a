/*
 * Passes the recording's two requests on to `UploadService`, with the environment looked up anew
 * for each call. A null connection is refused before it is dereferenced, and the service's error
 * texts are returned unchanged.
 */
#include "modules/dataset_sync/services/dataset_sync_hand_off.hpp"

#include "database/connection.hpp"
#include "core/application.hpp"
#include "modules/dataset_sync/services/upload_service.hpp"

namespace studio {

std::expected<std::string, std::string> DatasetSyncHandOff::queue_completed_dataset_metadata(
    std::shared_ptr<Connection> db, const std::string& robot_id, const std::string& repo_id) {
  if (!db) return std::unexpected(std::string("Database not initialized"));
  auto queued = UploadService::queue_completed_dataset_metadata(*db, app_.runtime(), robot_id, repo_id,
                                                                dataset_sync_environment(app_));
  if (!queued) return std::unexpected(queued.error());
  // The recording gets just the object key; the rest of the queue result is dropped here.
  return queued->object_key;
}

std::expected<void, std::string> DatasetSyncHandOff::transmit_queued_metadata(std::shared_ptr<Connection> db,
                                                                              std::size_t limit) {
  if (!db) return std::unexpected(std::string("Database not initialized"));
  auto report = UploadService::transmit_queued_metadata(*db, limit, dataset_sync_environment(app_));
  if (!report) return std::unexpected(report.error());
  return {};
}

}  // namespace studio
