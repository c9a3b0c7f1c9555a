/*
 * Turns dataset sync commands into `UploadService` calls and gives their failures a text.
 * Discovery and the job list run on the runtime's blocking pool through `on_blocking_pool`; the
 * others call the service directly with the database they are handed. Queueing stores first and
 * sends afterwards in a task of its own, so its answer does not depend on the network.
 * `register_dataset_sync_commands` ties each function to its command name and tells the table
 * which arguments to supply.
 */
#include "modules/dataset_sync/controllers/upload_controller.hpp"

#include <exception>
#include <iostream>

#include <fmt/format.h>

#include "database/connection.hpp"
#include "database/database_param.hpp"
#include "core/application.hpp"
#include "core/command_table.hpp"
#include "modules/dataset_sync/services/upload_service.hpp"

namespace studio {

namespace {

// Waits for `work` to finish and turns an exception coming out of it into the error text.
// `failure` is a format with one "{}" for the exception's message; `fmt::runtime` is needed
// because the format is a parameter, not a literal.
template <class R, class F>
std::expected<R, std::string> on_blocking_pool(Application& app, const char* failure, F work) {
  try {
    return app.runtime().spawn_blocking(std::move(work)).get();
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format(fmt::runtime(failure), e.what()));
  }
}

}  // namespace

std::expected<DiscoveryReport, std::string> UploadController::discover_upload_datasets(Application& app) {
  return on_blocking_pool<DiscoveryReport>(app, "Dataset discovery task failed: {}",
                                           [] { return UploadService::discover_datasets(); });
}

std::expected<JobsReport, std::string> UploadController::get_upload_jobs(Application& app) {
  auto dir = app.app_data_dir();
  if (!dir) return std::unexpected(fmt::format("Failed to resolve app data directory: {}", dir.error()));
  // The path is worked out before the hand-over, so the job owns it and holds no reference to
  // `dir`.
  return on_blocking_pool<JobsReport>(app, "Upload status task failed: {}", [path = UploadService::job_database_path(*dir)] {
    return UploadService::list_jobs(path);
  });
}

std::expected<DatasetSyncIdentity, std::string> UploadController::get_dataset_sync_identity(Connection& db) {
  auto identity = UploadService::get_identity(db);
  if (!identity) return std::unexpected(fmt::format("Failed to load dataset sync identity: {}", identity.error()));
  return identity;
}

std::expected<QueuedDatasetMetadata, std::string> UploadController::queue_dataset_metadata(
    Application& app, std::shared_ptr<Connection> db, QueueDatasetMetadataRequest request) {
  auto env = dataset_sync_environment(app);
  auto queued = UploadService::queue_metadata(*db, request.robot_id, request.dataset_id, request.metadata, env);
  if (!queued) return queued;
  // The task takes over the shared connection, which keeps it alive after the command has
  // returned; `db` is empty from here on. The caller already has its answer by the time sending
  // fails, so the error can only be printed.
  app.runtime().spawn([connection = std::move(db), env] {
    auto sent = UploadService::transmit_queued_metadata(*connection, kDefaultTransmitLimit, env);
    if (!sent) std::cerr << fmt::format("Dataset metadata remains queued: {}\n", sent.error()) << std::flush;
  });
  return queued;
}

std::expected<MetadataTransmissionReport, std::string> UploadController::transmit_queued_metadata(
    Application& app, Connection& db, std::optional<std::uint64_t> limit) {
  // Only an absent limit takes the default; a given 0 is passed on as 0.
  return UploadService::transmit_queued_metadata(db, limit.value_or(kDefaultTransmitLimit),
                                                 dataset_sync_environment(app));
}

void register_dataset_sync_commands(CommandTable& t) {
  t.async("discover_upload_datasets", &UploadController::discover_upload_datasets, app_handle());
  t.async("get_upload_jobs", &UploadController::get_upload_jobs, app_handle());
  t.async("get_dataset_sync_identity", &UploadController::get_dataset_sync_identity, database());
  t.async("queue_dataset_metadata", &UploadController::queue_dataset_metadata, app_handle(),
          shared_database(), arg<QueueDatasetMetadataRequest>("request"));
  t.async("transmit_queued_metadata", &UploadController::transmit_queued_metadata, app_handle(),
          database(), arg<std::optional<std::uint64_t>>("limit"));
}

}  // namespace studio
