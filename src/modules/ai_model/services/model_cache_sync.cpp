// The walk of the model cache and the sync of the `ai_model` table with it.
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <mutex>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "common/text.hpp"
#include "database/record_mapping.hpp"
#include "modules/ai_model/services/ai_model_service.hpp"
#include "services/directory/directory_service.hpp"

namespace studio {
namespace fs = std::filesystem;

namespace {

// Identity of a directory after following links: the same (device, inode) reached twice is
// a link cycle or a second link to one place.
using DirectoryId = std::pair<dev_t, ino_t>;

// Uses stat rather than lstat, so a link yields the identity of its target. A dangling link, a
// failed stat or a non-directory gives no identity.
std::optional<DirectoryId> directory_id(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return DirectoryId{st.st_dev, st.st_ino};
}

// The error_code overload makes an unreadable or missing path count as "no" instead of throwing
// out of the walk.
bool directory_exists(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

bool file_exists(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// Gives nothing for a name that is not valid UTF-8; the walk and the checkpoint scan then skip
// that entry.
std::optional<std::string> utf8_file_name(const fs::path& path) {
  std::string name = path.filename().string();
  if (!is_valid_utf8(name)) return std::nullopt;
  return name;
}

// The whole name as a decimal 64-bit integer: one optional sign, then digits only.
std::optional<std::int64_t> checkpoint_number(std::string_view name) {
  std::string_view digits = name;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  // A lone sign leaves no digits and is refused, as is "+-5", whose remainder "-5" is not all
  // digits.
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  // std::from_chars takes a leading '-' but not a '+', so the plus is dropped first: "+007" gives
  // 7 and "-3" gives -3. The digit check above ensures the name is not empty here.
  if (name.front() == '+') name.remove_prefix(1);
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), value);
  // A number too large for 64 bits, such as "99999999999999999999", ends here with an out-of-range
  // error and does not count as a checkpoint.
  if (ec != std::errc() || end != name.data() + name.size()) return std::nullopt;
  return value;
}

bool is_model_dir(const fs::path& dir) {
  return get_latest_checkpoint(dir).has_value() || file_exists(dir / "config.json") ||
         file_exists(dir / "pretrained_model" / "config.json");
}

// A null and a value differ; two nulls are equal.
template <class T>
bool differs(const std::optional<T>& a, const std::optional<T>& b) {
  return a != b;
}

}  // namespace

// Compares values, not text: with "9", "000100" and "last" the answer is 100. A missing or
// unreadable "checkpoints" directory, or one without a numbered directory, gives nothing.
std::optional<std::int64_t> get_latest_checkpoint(const fs::path& dir) {
  const fs::path checkpoints = dir / "checkpoints";
  if (!directory_exists(checkpoints)) return std::nullopt;
  std::error_code ec;
  fs::directory_iterator it(checkpoints, ec), end;
  if (ec) return std::nullopt;
  std::optional<std::int64_t> latest;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path entry = it->path();
    if (!directory_exists(entry)) continue;
    auto name = utf8_file_name(entry);
    if (!name) continue;
    auto number = checkpoint_number(*name);
    if (number && (!latest || *number > *latest)) latest = number;
  }
  return latest;
}

// Walks with an explicit stack instead of recursion. The root is only a starting point and is
// never tested as a model itself; a missing root gives an empty list.
std::vector<ModelDirEntry> list_model_dirs(const fs::path& root) {
  std::vector<ModelDirEntry> found;
  struct stat root_stat {};
  if (::stat(root.c_str(), &root_stat) != 0) return found;
  std::error_code ec;

  std::set<DirectoryId> visited;
  // Recording the root first keeps a link that points back to it from starting the walk again.
  if (auto id = directory_id(root)) visited.insert(*id);
  std::vector<fs::path> pending{root};
  while (!pending.empty()) {
    fs::path dir = std::move(pending.back());
    pending.pop_back();
    fs::directory_iterator it(dir, ec), end;
    // A directory that cannot be opened is passed over, and the rest of the stack is still walked.
    if (ec) continue;
    for (; it != end; it.increment(ec)) {
      if (ec) break;
      const fs::path entry = it->path();
      if (!directory_exists(entry)) continue;
      auto name = utf8_file_name(entry);
      if (!name || name->starts_with(".")) continue;
      // Tested before the visited check, so a model reached through two links is listed under both
      // paths; only directories that get walked are recorded as visited.
      if (is_model_dir(entry)) {
        found.push_back({*name, path_text(entry)});
        continue;
      }
      auto id = directory_id(entry);
      if (!id || !visited.insert(*id).second) continue;
      pending.push_back(entry);
    }
  }
  // Directory iteration has no defined order; sorting makes the result repeatable.
  std::stable_sort(found.begin(), found.end(),
                   [](const ModelDirEntry& a, const ModelDirEntry& b) { return a.path < b.path; });
  return found;
}

// Compares whole path components, not characters. With root /c/ai_models, /c/ai_models/org/m gives
// "org/m", while /c/ai_models2/m does not match and gives "m".
std::optional<std::string> get_model_relative_path(const fs::path& root, const fs::path& model_path) {
  auto r = root.begin();
  auto m = model_path.begin();
  for (; r != root.end() && m != model_path.end() && *r == *m; ++r, ++m) {
  }
  // An empty last component (a trailing separator on the root) matches nothing below.
  while (r != root.end() && r->empty()) ++r;
  if (r == root.end()) {
    fs::path rest;
    for (; m != model_path.end(); ++m) rest /= *m;
    std::string text = path_text(rest);
    // Empty when the path is the root itself; the directory's own name is used then.
    if (!text.empty()) return text;
  }
  return utf8_file_name(model_path);
}

// Matches directories to rows by path text in two passes: the first inserts, refreshes or revives
// a row for each directory found, the second soft-deletes live rows whose directory is gone. With
// A and B on disk, A live and unchanged, B soft-deleted but otherwise current, and C live without
// a directory, the result is added 0, updated 1, restored 1, removed 1.
std::expected<AiModelSyncResult, std::string> AiModelService::sync_ai_models_from_cache(AiModelSyncLock& lock,
                                                                                       Connection& db) {
  // A sync started by the command can meet the one a finished download starts; one at a time
  // keeps both from inserting the same new directory.
  std::lock_guard serialised(lock.mutex);

  auto cache = DirectoryService::get_lerobot_cache_dir();
  if (!cache) return std::unexpected("Custom Error: " + cache.error());
  const fs::path root = *cache / "ai_models";
  // A missing cache root yields no entries, so the second pass then soft-deletes every live row it
  // has loaded.
  const auto entries = list_model_dirs(root);

  // Soft-deleted rows are loaded as well, so a directory that comes back revives its old row and
  // id instead of gaining a second row.
  auto rows = query_records<ai_model::Model>(db, "SELECT " + column_list<ai_model::Model>() + " FROM \"ai_model\"");
  if (!rows) return std::unexpected(rows.error());
  std::unordered_map<std::string, ai_model::Model> by_path;
  // If two rows share a path, the later one replaces the earlier in the map, and only that one is
  // synced.
  for (auto& row : *rows) by_path.insert_or_assign(row.model_path, std::move(row));

  AiModelSyncResult result;
  std::unordered_set<std::string> seen;
  for (const auto& entry : entries) {
    seen.insert(entry.path);
    auto relative = get_model_relative_path(root, entry.path);
    auto checkpoint = get_latest_checkpoint(entry.path);
    auto existing = by_path.find(entry.path);
    if (existing == by_path.end()) {
      auto inserted = insert_record(db, ai_model::new_record(entry.name, entry.path, relative, checkpoint));
      if (!inserted) return std::unexpected(inserted.error());
      ++result.added;
      continue;
    }
    ai_model::Model row = existing->second;
    std::vector<std::string_view> changed;
    if (row.name != entry.name) {
      row.name = entry.name;
      changed.push_back("name");
    }
    if (differs(row.model_path_relative, relative)) {
      row.model_path_relative = relative;
      changed.push_back("model_path_relative");
    }
    if (differs(row.latest_checkpoint, checkpoint)) {
      row.latest_checkpoint = checkpoint;
      changed.push_back("latest_checkpoint");
    }
    if (row.deleted_at) {
      row.deleted_at.reset();
      changed.push_back("deleted_at");
      // A restored row also has a changed column, so it is counted under updated as well.
      ++result.restored;
    }
    // Unchanged rows are not written, which keeps their "updated_at" from moving on every sync.
    if (changed.empty()) continue;
    row.updated_at = Timestamp::now();
    changed.push_back("updated_at");
    auto written = update_record(db, row, changed);
    if (!written) return std::unexpected(written.error());
    ++result.updated;
  }

  for (auto& [path, row] : by_path) {
    // Rows already deleted are skipped so that they keep their first deletion time and are not
    // counted again.
    if (seen.contains(path) || row.deleted_at) continue;
    row.deleted_at = Timestamp::now();
    row.updated_at = Timestamp::now();
    auto written = update_record(db, row, {"deleted_at", "updated_at"});
    if (!written) return std::unexpected(written.error());
    ++result.removed;
  }
  return result;
}

// Only builds the path, without checking that "ai_models" exists. It must name the same directory
// the sync walks, since rows are matched by full path.
std::expected<std::string, std::string> AiModelService::get_ai_model_cache_path() {
  auto cache = DirectoryService::get_lerobot_cache_dir();
  if (!cache) return std::unexpected(cache.error());
  return path_text(*cache / "ai_models");
}

}  // namespace studio
