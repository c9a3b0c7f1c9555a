/*
 * Models two reports, one of discovered datasets and one of upload jobs, as plain structs with a
 * table of JSON keys for each. The same table serves both directions, so a key changed here
 * changes what is accepted and what is passed on. The reports nest: their lists hold records that
 * have tables of their own. Each report carries a protocol version, which is stored here but not
 * checked.
 */
#pragma once
// The reports of the upload module ("discover" and "jobs"), read strictly from its output and
// written back unchanged as command results.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json_codec.hpp"

namespace studio {

struct UploadDataset {
  std::string name;
  std::string path;
  std::string info_path;
  std::string codebase_version;
  // The totals are unsigned 64-bit counts, so a negative number has no representation here.
  std::uint64_t total_episodes = 0;
  std::uint64_t total_frames = 0;
};

// A dataset that was left out, with the reason as free text; it has none of the counts that
// UploadDataset carries.
struct SkippedDataset {
  std::string name;
  std::string path;
  std::string reason;
};

struct DiscoveryReport {
  std::uint32_t protocol_version = 0;
  std::string root;
  std::vector<UploadDataset> datasets;
  std::vector<SkippedDataset> skipped;
};

// One job as reported. Times are kept as the text they came in and the state is plain text, so
// this type does not limit which values may appear.
struct UploadJob {
  std::string id;
  std::string source_path;
  std::string repo_id;
  std::string revision;
  std::string state;
  std::string created_at;
  std::string updated_at;
  // Optional members keep "not given" apart from an empty text or a zero.
  std::optional<std::string> started_at;
  std::optional<std::string> completed_at;
  std::uint64_t attempt_count = 0;
  // A number, unlike the other times of this record, which are text; as a double it can carry a
  // fraction.
  std::optional<double> next_attempt_at;
  // Without a value the total is unknown, which is not the same as a job of 0 files.
  std::optional<std::uint64_t> files_total;
  std::optional<std::uint64_t> bytes_total;
  std::optional<std::string> remote_url;
  std::optional<std::string> last_error;
};

struct JobsReport {
  std::uint32_t protocol_version = 0;
  std::vector<UploadJob> jobs;
};

template <>
struct RecordFields<UploadDataset> {
  using R = UploadDataset;
  static constexpr std::string_view name = "UploadDataset";
  // JSON keys are camelCase while members are snake_case, so info_path is found under "infoPath".
  static constexpr auto fields = std::make_tuple(
      field("name", &R::name), field("path", &R::path), field("infoPath", &R::info_path),
      field("codebaseVersion", &R::codebase_version), field("totalEpisodes", &R::total_episodes),
      field("totalFrames", &R::total_frames));
};

template <>
struct RecordFields<SkippedDataset> {
  using R = SkippedDataset;
  static constexpr std::string_view name = "SkippedDataset";
  static constexpr auto fields =
      std::make_tuple(field("name", &R::name), field("path", &R::path), field("reason", &R::reason));
};

template <>
struct RecordFields<DiscoveryReport> {
  using R = DiscoveryReport;
  static constexpr std::string_view name = "DiscoveryReport";
  // The two lists are converted element by element through the tables of UploadDataset and
  // SkippedDataset.
  static constexpr auto fields = std::make_tuple(field("protocolVersion", &R::protocol_version),
                                                 field("root", &R::root), field("datasets", &R::datasets),
                                                 field("skipped", &R::skipped));
};

template <>
struct RecordFields<UploadJob> {
  using R = UploadJob;
  static constexpr std::string_view name = "UploadJob";
  // A member added to UploadJob but not listed here would be neither read nor written.
  static constexpr auto fields = std::make_tuple(
      field("id", &R::id), field("sourcePath", &R::source_path), field("repoId", &R::repo_id),
      field("revision", &R::revision), field("state", &R::state), field("createdAt", &R::created_at),
      field("updatedAt", &R::updated_at), field("startedAt", &R::started_at), field("completedAt", &R::completed_at),
      field("attemptCount", &R::attempt_count), field("nextAttemptAt", &R::next_attempt_at),
      field("filesTotal", &R::files_total), field("bytesTotal", &R::bytes_total), field("remoteUrl", &R::remote_url),
      field("lastError", &R::last_error));
};

template <>
struct RecordFields<JobsReport> {
  using R = JobsReport;
  static constexpr std::string_view name = "JobsReport";
  // Jobs are converted through the UploadJob table above.
  static constexpr auto fields =
      std::make_tuple(field("protocolVersion", &R::protocol_version), field("jobs", &R::jobs));
};

}  // namespace studio
