#pragma once
// Dataset sync: the queue of dataset metadata in `dataset_metadata_upload`, its transmission to
// the dataset-sync API and object storage, the upload module runner, the start-up duties and
// the hand-off of a finished recording. Stateless; every value is bound, never spliced into SQL.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "modules/dataset_sync/services/dataset_sync_environment.hpp"
#include "modules/dataset_sync/types/metadata_queue_types.hpp"
#include "modules/dataset_sync/types/upload_module_types.hpp"

namespace studio {

class Connection;
class Runtime;

inline constexpr std::uint64_t kDefaultTransmitLimit = 20;
inline constexpr std::chrono::seconds kTransmitRequestTimeout{60};
inline constexpr std::chrono::seconds kStartupRequestTimeout{30};
inline constexpr const char* kInterruptedUploadError = "Upload interrupted by application shutdown";

namespace UploadService {

// ---- queue ----
std::expected<DatasetSyncIdentity, std::string> get_identity(Connection& db);
std::expected<std::string, std::string> object_key_segment(std::string_view value, std::string_view field);
std::expected<QueuedDatasetMetadata, std::string> queue_metadata(Connection& db, const std::string& robot_id,
                                                                 const std::string& dataset_id, const Json& metadata,
                                                                 const DatasetSyncEnvironment& env);
// The canonical payload text of a queuing (exposed for the hash table of the tests).
std::string payload_text(const DatasetSyncIdentity& identity, const std::string& robot_id,
                         const std::string& dataset_id, const Json& metadata);

// ---- transmission ----
std::expected<std::string, std::string> dataset_sync_api_base_url(const DatasetSyncEnvironment& env);
// The rule on a GraphQL address: trailing slashes and a final "/v1/graphql" removed.
std::string api_base_from_graphql_url(std::string_view graphql_api_url);
std::expected<std::string, std::string> register_installation(HttpTransport& client, const std::string& api_base,
                                                              const std::string& installation_id);
std::expected<void, std::string> validate_spaces_upload_url(std::string_view url, std::string_view storage_domain);
std::expected<MetadataTransmissionReport, std::string> transmit_queued_metadata(Connection& db, std::uint64_t limit,
                                                                                const DatasetSyncEnvironment& env);
// 30 s doubled per finished attempt, from 0 to 8 attempts: 30 .. 7680 s.
std::int64_t retry_delay_seconds(std::int32_t attempt_count);

// ---- start-up duties ----
void register_on_startup(Connection& db, const DatasetSyncEnvironment& env, std::ostream& err);
// Puts rows left "uploading" by an earlier run back to "queued": only rows last touched before
// `touched_before`, so a transmission of this run that holds a row keeps it.
std::expected<std::uint64_t, std::string> reset_interrupted_uploads(Connection& db, const Timestamp& touched_before,
                                                                    const Timestamp& now);
void retry_metadata_on_startup(Connection& db, const DatasetSyncEnvironment& env, const Timestamp& process_started,
                               std::ostream& out, std::ostream& err);

// ---- upload module ----
std::expected<DiscoveryReport, std::string> discover_datasets();
std::expected<JobsReport, std::string> list_jobs(const std::filesystem::path& job_database);
std::expected<Json, std::string> read_discovered_info(const std::filesystem::path& root,
                                                      const std::filesystem::path& info_path);
std::expected<std::string, std::string> dataset_name_from_repo_id(std::string_view repo_id);
const UploadDataset* find_discovered_dataset(const std::vector<UploadDataset>& datasets, std::string_view name);
std::filesystem::path job_database_path(const std::filesystem::path& app_data_dir);

// ---- recording hand-off ----
std::expected<QueuedDatasetMetadata, std::string> queue_completed_dataset_metadata(Connection& db, Runtime& runtime,
                                                                                   const std::string& robot_id,
                                                                                   const std::string& repo_id,
                                                                                   const DatasetSyncEnvironment& env);

}  // namespace UploadService

// The first `count` characters (code points) of UTF-8 text, invalid bytes replaced first.
std::string first_characters(std::string_view text, std::size_t count);

}  // namespace studio
