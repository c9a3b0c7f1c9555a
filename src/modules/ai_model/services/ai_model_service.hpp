#pragma once
// The model library: the `ai_model` table read and written one row or one page at a time,
// kept in step with the model cache on disk, and filled by downloads from the Hugging Face
// Hub (one at a time, with the application's status the frontend polls).
//
// The cache root is "ai_models" under the library cache; a downloaded model sits in
// ai_models/<repository>/<model name> (or ai_models/<repository> without a name). A
// directory is a model when it has a numbered checkpoint under "checkpoints", a
// "config.json", or "pretrained_model/config.json"; nothing below a model is looked at.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_codec.hpp"
#include "database/pagination.hpp"
#include "modules/ai_model/models/ai_model.hpp"
#include "modules/ai_model/services/ai_model_download_status.hpp"

namespace studio {

class Application;
class Connection;

inline constexpr const char* kAiModelNoRowUpdated = "None of the records are updated";
inline constexpr const char* kAiModelDownloadProgressEvent = "ai-model-download-progress";

struct AiModelSyncResult {
  std::uint64_t added = 0;
  std::uint64_t updated = 0;
  std::uint64_t restored = 0;
  std::uint64_t removed = 0;
  friend bool operator==(const AiModelSyncResult&, const AiModelSyncResult&) = default;
};

template <>
struct RecordFields<AiModelSyncResult> {
  using R = AiModelSyncResult;
  static constexpr std::string_view name = "AiModelSyncResult";
  static constexpr auto fields = std::make_tuple(field("added", &R::added), field("updated", &R::updated),
                                                 field("restored", &R::restored), field("removed", &R::removed));
};

// A model directory found in the cache: its own name and its full path as text (invalid
// UTF-8 replaced), the text rows are matched by.
struct ModelDirEntry {
  std::string name;
  std::string path;
  friend bool operator==(const ModelDirEntry&, const ModelDirEntry&) = default;
};

// Model directories below `root`, sorted by path bytes. Hidden directories are skipped, links
// are followed, and a directory reached twice (a link cycle) is walked once. Never fails.
std::vector<ModelDirEntry> list_model_dirs(const std::filesystem::path& root);
// The highest number among the directories of `dir`/checkpoints whose whole name is a
// decimal 64-bit integer ("+" or "-" allowed, leading zeros too).
std::optional<std::int64_t> get_latest_checkpoint(const std::filesystem::path& dir);
// `model_path` relative to `root` when it lies below it, else its own name.
std::optional<std::string> get_model_relative_path(const std::filesystem::path& root,
                                                   const std::filesystem::path& model_path);

// A Hugging Face Hub repository id: an optional "namespace/" and a name, each part at most 96
// characters of ASCII letters, digits, '-', '_' and '.', beginning with a letter or digit,
// without "--" or "..", not ending in ".git". The id reaches the download script as an
// argument and names a folder, so nothing the Hub would refuse gets that far.
bool is_safe_repo_id(std::string_view repo_id);
bool is_safe_model_name(std::string_view model_name);

// Serialises the application's cache syncs.
struct AiModelSyncLock {
  std::mutex mutex;
};

namespace AiModelService {

std::expected<ai_model::Model, std::string> add_ai_model(Connection& db, const ai_model::Model& model);
// The live row with that id.
std::expected<std::optional<ai_model::Model>, std::string> get_ai_model(Connection& db, const std::string& id);
// Every column but the id, as given; reaches soft-deleted rows too.
std::expected<ai_model::Model, std::string> update_ai_model(Connection& db, const ai_model::Model& model);
// Soft delete; an unknown id is no error.
std::expected<void, std::string> delete_ai_model(Connection& db, const std::string& id);
// Live rows, newest first, rows without a creation time last.
std::expected<PaginatedResponse<ai_model::Model>, std::string> get_ai_models_paginated(
    Connection& db, const PaginationParameters& pagination);

// Makes the table follow the cache. One run at a time: a second caller waits, so two runs
// never both insert the same new directory.
std::expected<AiModelSyncResult, std::string> sync_ai_models_from_cache(AiModelSyncLock& lock, Connection& db);

// The cache root as text.
std::expected<std::string, std::string> get_ai_model_cache_path();

// Checks the request and marks a download as running; refused while one runs.
std::expected<void, std::string> begin_model_download(Application& app, const std::string& repo_id,
                                                      const std::optional<std::string>& model_name);
// Runs the download script to its end (blocking) and returns its outcome.
std::expected<void, std::string> download_ai_model_from_huggingface(Application& app, const std::string& repo_id,
                                                                    const std::optional<std::string>& model_name);
// Records the outcome, pushes the final status and releases the control.
void finish_model_download(Application& app, const std::expected<void, std::string>& outcome);
// Begins, then runs the download, the sync and the finish as a background task.
std::expected<std::string, std::string> start_model_download(Application& app, const std::string& repo_id,
                                                             const std::optional<std::string>& model_name);
std::expected<void, std::string> cancel_model_download(Application& app);
AiModelDownloadStatus model_download_status(Application& app);

}  // namespace AiModelService
}  // namespace studio
