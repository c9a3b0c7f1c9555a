// The desktop start-up duties and the hand-off of a finished recording.
#include <exception>

#include <fmt/format.h>

#include "common/text.hpp"
#include "database/connection.hpp"
#include "core/runtime.hpp"
#include "modules/dataset_sync/services/upload_service.hpp"

namespace studio {

// The lambda lets each step leave early with its own error, and all of them end in one line on
// `err`. Nothing is returned, so a failed registration does not stop the start-up.
void UploadService::register_on_startup(Connection& db, const DatasetSyncEnvironment& env, std::ostream& err) {
  auto registered = [&]() -> std::expected<void, std::string> {
    auto identity = get_identity(db);
    if (!identity) return std::unexpected(fmt::format("Failed to load installation identity: {}", identity.error()));
    auto api_base = dataset_sync_api_base_url(env);
    if (!api_base) return std::unexpected(api_base.error());
    auto client = env.make_client(kStartupRequestTimeout, env.cancel);
    if (!client) return std::unexpected(fmt::format("Failed to initialize dataset sync client: {}", client.error()));
    // Only success matters here; the returned token is dropped.
    auto token = register_installation(**client, *api_base, identity->installation_id);
    if (!token) return std::unexpected(token.error());
    return {};
  }();
  if (!registered) err << fmt::format("Dataset sync startup registration deferred: {}\n", registered.error()) << std::flush;
}

std::expected<std::uint64_t, std::string> UploadService::reset_interrupted_uploads(Connection& db,
                                                                                  const Timestamp& touched_before,
                                                                                  const Timestamp& now) {
  // Clearing next_attempt_at removes any waiting time left on the row. attempt_count stays as it
  // was, and the result is the number of rows changed.
  auto reset = db.execute(
      "UPDATE dataset_metadata_upload SET state = 'queued', updated_at = ?, next_attempt_at = NULL, last_error = ? "
      "WHERE state = 'uploading' AND updated_at < ?",
      now, kInterruptedUploadError, touched_before);
  if (!reset) return std::unexpected(fmt::format("Failed to recover interrupted metadata uploads: {}", reset.error()));
  return *reset;
}

void UploadService::retry_metadata_on_startup(Connection& db, const DatasetSyncEnvironment& env,
                                              const Timestamp& process_started, std::ostream& out, std::ostream& err) {
  // Recovery runs before transmission so the rows put back to "queued" can be part of this batch.
  // The process start is the cut-off, and a failed recovery skips the transmission.
  if (auto reset = reset_interrupted_uploads(db, process_started, env.clock()); !reset) {
    err << fmt::format("Dataset metadata startup retry deferred: {}\n", reset.error()) << std::flush;
    return;
  }
  auto report = transmit_queued_metadata(db, kDefaultTransmitLimit, env);
  if (!report) {
    err << fmt::format("Dataset metadata startup retry deferred: {}\n", report.error()) << std::flush;
    return;
  }
  // Silent when there was nothing to send.
  if (report->attempted != 0)
    out << fmt::format("Dataset metadata startup retry: attempted={}, completed={}, failed={}\n", report->attempted,
                       report->completed, report->failed)
        << std::flush;
}

// The bare dataset name serves only to find the recording in the discovery report; the row is
// queued under the whole trimmed repo ID. For "acme/pick-cube" the lookup uses "pick-cube" and the
// key segment becomes "acme~2Fpick-cube".
std::expected<QueuedDatasetMetadata, std::string> UploadService::queue_completed_dataset_metadata(
    Connection& db, Runtime& runtime, const std::string& robot_id, const std::string& repo_id,
    const DatasetSyncEnvironment& env) {
  auto name = dataset_name_from_repo_id(repo_id);
  if (!name) return std::unexpected(name.error());
  // A placeholder that is never reported: the try block replaces it or the function returns from
  // the catch.
  std::expected<DiscoveryReport, std::string> report = std::unexpected(std::string());
  try {
    // get() waits for the discovery to finish, so the caller is held up for the whole module run.
    report = runtime.spawn_blocking([] { return discover_datasets(); }).get();
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("Dataset discovery task failed: {}", e.what()));
  }
  if (!report) return std::unexpected(report.error());
  // `dataset` points into `report`, which must stay alive and unchanged until the last field is
  // copied below.
  const UploadDataset* dataset = find_discovered_dataset(report->datasets, *name);
  if (!dataset)
    return std::unexpected(fmt::format("Dataset {} is not yet classified as complete by the sync module", *name));
  auto info = read_discovered_info(report->root, dataset->info_path);
  if (!info) return std::unexpected(info.error());
  std::string trimmed_repo_id = trim_unicode_whitespace(repo_id);
  // These fields become part of the hashed payload. Handing off an unchanged recording again finds
  // the existing row, while one with more episodes gets a new hash and a new row.
  Json metadata = Json::object();
  metadata["codebaseVersion"] = dataset->codebase_version;
  metadata["info"] = std::move(*info);
  metadata["repoId"] = trimmed_repo_id;
  metadata["source"] = "lerobot-record";
  metadata["totalEpisodes"] = dataset->total_episodes;
  metadata["totalFrames"] = dataset->total_frames;
  return queue_metadata(db, robot_id, trimmed_repo_id, metadata, env);
}

}  // namespace studio
