#pragma once
// Commands of dataset sync: thin wrappers that take the database and call `UploadService`.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "modules/dataset_sync/types/metadata_queue_types.hpp"
#include "modules/dataset_sync/types/upload_module_types.hpp"

namespace studio {

class Application;
class CommandTable;
class Connection;

namespace UploadController {

std::expected<DiscoveryReport, std::string> discover_upload_datasets(Application& app);
std::expected<JobsReport, std::string> get_upload_jobs(Application& app);
std::expected<DatasetSyncIdentity, std::string> get_dataset_sync_identity(Connection& db);
// Answers at once; a transmission follows in the background, for a duplicate as well.
std::expected<QueuedDatasetMetadata, std::string> queue_dataset_metadata(Application& app,
                                                                         std::shared_ptr<Connection> db,
                                                                         QueueDatasetMetadataRequest request);
std::expected<MetadataTransmissionReport, std::string> transmit_queued_metadata(Application& app, Connection& db,
                                                                                std::optional<std::uint64_t> limit);

}  // namespace UploadController

void register_dataset_sync_commands(CommandTable& table);

}  // namespace studio
