/*
 * Keeps the files named after a robot's nickname in step when that nickname changes, and makes the
 * change recoverable after a crash. plan_rename lists the moves without making them,
 * record_pending_rename puts such a list on disk, and rename_robot_cache_dir and
 * rename_nickname_references do the moving, appending each finished move to the caller's list. A
 * record still on disk later goes through settle_pending_renames, whose callback decides its fate;
 * finish_file_moves and revert_file_moves complete or reverse a recorded list. The robot-file
 * mutex and the set of retired folders live as long as the process.
 */
#include "services/robot_files/robot_files_service.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "common/file_io.hpp"
#include "common/json.hpp"
#include "common/replace_file.hpp"
#include "common/text.hpp"
#include "services/directory/directory_service.hpp"

namespace studio {
namespace fs = std::filesystem;

namespace {

// Compares element by element without asking the file system: "a//b" equals "a/b", but a symbolic
// link and its target count as different paths.
bool same_path(const fs::path& a, const fs::path& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// The operator's two leader-arm files belong to the desktop, not to any robot: a robot that
// happens to carry one of their names neither takes them along nor overwrites them.
bool is_leader_arm_file(std::string_view kind, const fs::path& type_dir, const std::string& name) {
  if (kind != "teleoperators" || type_dir.filename() != RobotFilesService::kLeaderTeleopType) return false;
  return name == RobotFilesService::kLeftLeaderId || name == RobotFilesService::kRightLeaderId;
}

// A robot stored under the name of a folder all robots share (before such names were refused)
// does not own that folder: a rename leaves it where it is.
bool names_shared_folder(std::string_view nickname) {
  // The name is compared without its surrounding whitespace, so padding around a shared folder's
  // name does not hide it.
  const std::string name = trim_unicode_whitespace(nickname);
  for (std::string_view shared : DirectoryService::kSharedCacheFolders)
    if (name == shared) return true;
  return false;
}

// The cache folders of retired nicknames (paths, so another HOME is another folder).
struct Retired {
  std::mutex lock;
  std::set<fs::path> folders;
};

// Built on first use, which the language makes thread-safe. Hold `lock` whenever `folders` is
// touched; it is not the mutex lock_robot_files() hands out.
Retired& retired() {
  static Retired r;
  return r;
}

// The folder that stands for a nickname in the retired set. A nickname without a usable path gives
// nullopt, so retiring or reclaiming it does nothing and nickname_retired answers false.
std::optional<fs::path> cache_folder(std::string_view nickname) {
  auto file = DirectoryService::get_remote_config_path(nickname);
  if (!file || !file->has_parent_path()) return std::nullopt;
  return file->parent_path();
}

}  // namespace

std::unique_lock<std::mutex> RobotFilesService::lock_robot_files() {
  // One mutex for the whole process, handed to the caller already locked and released when the
  // returned lock is destroyed. It is not recursive: a thread that asks again while holding it
  // would block on itself.
  static std::mutex m;
  return std::unique_lock(m);
}

void RobotFilesService::retire_nickname(std::string_view nickname) {
  auto folder = cache_folder(nickname);
  if (!folder) return;
  std::lock_guard guard(retired().lock);
  // The set holds folders, so nicknames that resolve to the same folder are retired and reclaimed
  // together, and retiring one twice changes nothing.
  retired().folders.insert(*folder);
}

void RobotFilesService::reclaim_nickname(std::string_view nickname) {
  auto folder = cache_folder(nickname);
  if (!folder) return;
  std::lock_guard guard(retired().lock);
  retired().folders.erase(*folder);
}

bool RobotFilesService::nickname_retired(std::string_view nickname) {
  auto folder = cache_folder(nickname);
  if (!folder) return false;
  std::lock_guard guard(retired().lock);
  return retired().folders.contains(*folder);
}

std::expected<void, std::string> RobotFilesService::rename_robot_cache_dir(std::string_view old_nickname,
                                                                              std::string_view new_nickname,
                                                                              std::vector<FileMove>* moves) {
  auto old_file = DirectoryService::get_remote_config_path(old_nickname);
  if (!old_file) return std::unexpected(old_file.error());
  auto new_file = DirectoryService::get_remote_config_path(new_nickname);
  if (!new_file) return std::unexpected(new_file.error());

  if (!old_file->has_parent_path()) return std::unexpected(std::string("Failed to resolve old robot cache directory"));
  if (!new_file->has_parent_path()) return std::unexpected(std::string("Failed to resolve new robot cache directory"));
  const fs::path old_dir = old_file->parent_path();
  const fs::path new_dir = new_file->parent_path();

  std::error_code ec;
  // A failed look counts like a missing directory: there is nothing to move, and the rename as a
  // whole may go on.
  if (!fs::exists(old_dir, ec) || ec) return {};
  // This has to come before the check for a taken destination, or a rename that resolves to the
  // same folder would be refused because of its own directory.
  if (same_path(old_dir, new_dir)) return {};
  if (names_shared_folder(old_nickname)) return {};

  const std::string taken = fmt::format("Cannot rename robot cache from '{}' to '{}': destination already exists",
                                        old_nickname, new_nickname);
  if (fs::exists(new_dir, ec)) return std::unexpected(taken);

  // A rename needs the target's parent to exist. Only the parent is made; creating new_dir itself
  // would make the move below fail as taken.
  fs::create_directories(new_dir.parent_path(), ec);
  if (ec) return std::unexpected(os_error_text(ec));
  // Between the look and the move the destination may have appeared; it is never replaced.
  if (int error = rename_no_replace(old_dir, new_dir); error != 0) {
    // ENOTEMPTY comes from the plain rename() that rename_no_replace falls back to, when a filled
    // directory turned up at the destination. Both codes mean the same to the caller.
    if (error == EEXIST || error == ENOTEMPTY) return std::unexpected(taken);
    return std::unexpected(os_error_text(error));
  }
  if (moves) moves->push_back({old_dir, new_dir});
  return {};
}

namespace {

// The calibration files named after `old_name` whose `new_name` twin does not exist yet.
std::expected<std::vector<FileMove>, std::string> calibration_moves(const std::string& old_name,
                                                                   const std::string& new_name) {
  std::vector<FileMove> found;
  // An empty old name would otherwise match a file called just ".json" in each type directory.
  if (old_name.empty() || old_name == new_name) return found;
  auto cache = DirectoryService::get_lerobot_cache_dir();
  if (!cache) return std::unexpected(cache.error());
  const fs::path calibration = *cache / "calibration";
  std::error_code ec;
  // No calibration folder yet is an ordinary state, not an error: the list is simply empty.
  if (!fs::exists(calibration, ec) || ec) return found;

  for (const char* kind : {"teleoperators", "robots"}) {
    const fs::path kind_dir = calibration / kind;
    if (!fs::exists(kind_dir, ec) || ec) continue;
    fs::directory_iterator it(kind_dir, ec);
    if (ec) return std::unexpected(os_error_text(ec));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) return std::unexpected(os_error_text(ec));
      // Both names are checked: the old one so an operator's file is not carried off, the new one
      // so a robot's file is not moved onto an operator's name.
      if (is_leader_arm_file(kind, it->path(), old_name) || is_leader_arm_file(kind, it->path(), new_name)) continue;
      const fs::path source = it->path() / (old_name + ".json");
      const fs::path target = it->path() / (new_name + ".json");
      std::error_code probe;
      // For "a" to "b", a type directory with a.json and no b.json gives one move; one that holds
      // both is passed over, and a.json stays. A probe that fails on the source counts as absent.
      if (!fs::exists(source, probe) || fs::exists(target, probe)) continue;
      found.push_back({source, target});
    }
    if (ec) return std::unexpected(os_error_text(ec));
  }
  return found;
}

// Looks at the entry itself without following links, so a dangling symbolic link counts as
// present, whereas fs::exists would call it absent.
bool present(const fs::path& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

// The record and its folder are on disk before any file moves.
std::expected<void, std::string> write_synced(const fs::path& path, std::string_view bytes) {
  auto replaced = replace_file(path, bytes, kOwnerOnlyMode);
  if (!replaced) return std::unexpected(os_error_text(replaced.error().error));
  return {};
}

void report(const std::string& line) { std::fwrite(line.data(), 1, line.size(), stderr); }

}  // namespace

std::expected<void, std::string> RobotFilesService::rename_nickname_references(std::string_view old_nickname,
                                                                                std::string_view new_nickname,
                                                                                std::vector<FileMove>* moves) {
  auto planned = calibration_moves(trim_unicode_whitespace(old_nickname), trim_unicode_whitespace(new_nickname));
  if (!planned) return std::unexpected(planned.error());
  // The whole list was built before the first move, so no directory is being walked while its
  // entries are renamed.
  for (const FileMove& move : *planned) {
    int error = rename_no_replace(move.from, move.to);
    if (error == EEXIST) continue;  // appeared meanwhile: passed over, like one seen before
    if (error != 0) return std::unexpected(os_error_text(error));
    if (moves) moves->push_back(move);
  }
  return {};
}

std::expected<std::vector<FileMove>, std::string> RobotFilesService::plan_rename(std::string_view old_nickname,
                                                                                  std::string_view new_nickname) {
  std::vector<FileMove> planned;
  auto old_file = DirectoryService::get_remote_config_path(old_nickname);
  auto new_file = DirectoryService::get_remote_config_path(new_nickname);
  if (old_file && new_file && old_file->has_parent_path() && new_file->has_parent_path()) {
    std::error_code ec;
    const fs::path old_dir = old_file->parent_path();
    const fs::path new_dir = new_file->parent_path();
    // Unlike rename_robot_cache_dir, nothing is refused here: a path that cannot be resolved just
    // leaves this move out, and a taken destination is not looked for. finish_file_moves passes
    // over such a move.
    if (fs::exists(old_dir, ec) && !same_path(old_dir, new_dir) && !names_shared_folder(old_nickname))
      planned.push_back({old_dir, new_dir});
  }
  auto calibration = calibration_moves(trim_unicode_whitespace(old_nickname), trim_unicode_whitespace(new_nickname));
  if (!calibration) return std::unexpected(calibration.error());
  planned.insert(planned.end(), calibration->begin(), calibration->end());
  return planned;
}

std::expected<fs::path, std::string> RobotFilesService::pending_renames_dir() {
  auto cache = DirectoryService::get_lerobot_cache_dir();
  if (!cache) return cache;
  return *cache / ".pending-renames";
}

std::expected<void, std::string> RobotFilesService::record_pending_rename(const PendingRename& pending) {
  auto dir = pending_renames_dir();
  if (!dir) return std::unexpected(dir.error());
  std::error_code ec;
  fs::create_directories(*dir, ec);
  if (ec) return std::unexpected(os_error_text(ec));
  Json moves = Json::array();
  for (const FileMove& move : pending.moves) moves.push_back({{"from", path_text(move.from)}, {"to", path_text(move.to)}});
  Json record = {{"id", pending.robot_id},
                 {"from", pending.old_nickname},
                 {"to", pending.new_nickname},
                 {"moves", std::move(moves)}};
  // The file is named after the robot id, so a second record for the same robot replaces the
  // first.
  return write_synced(*dir / (pending.robot_id + ".json"), record.dump());
}

void RobotFilesService::forget_pending_rename(const std::string& robot_id) {
  auto dir = pending_renames_dir();
  if (!dir) return;
  std::error_code ec;
  // A record that is already gone is not an error, and a failed removal is ignored, so the record
  // may then be settled later.
  fs::remove(*dir / (robot_id + ".json"), ec);
}

void RobotFilesService::settle_pending_renames(
    const std::function<std::expected<void, std::string>(const PendingRename&)>& settle) {
  auto dir = pending_renames_dir();
  if (!dir) return;
  std::error_code ec;
  if (!fs::is_directory(*dir, ec)) return;
  for (fs::directory_iterator it(*dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() != ".json") continue;
    auto json = parse_json(read_whole_file(it->path()).value_or(std::string()));
    PendingRename pending;
    bool readable = json && json->is_object();
    // at() and get() throw on a missing key or a wrong type. The catch turns that into an
    // unreadable record, so one bad file does not stop the rest and a half-filled `pending` never
    // reaches `settle`.
    try {
      if (readable) {
        pending.robot_id = json->at("id").get<std::string>();
        pending.old_nickname = json->at("from").get<std::string>();
        pending.new_nickname = json->at("to").get<std::string>();
        for (const Json& move : json->at("moves"))
          pending.moves.push_back({move.at("from").get<std::string>(), move.at("to").get<std::string>()});
      }
    } catch (const std::exception&) {
      readable = false;
    }
    if (!readable) {
      report(fmt::format("Unreadable record of an interrupted robot rename: {}\n", path_text(it->path())));
      continue;
    }
    // A failed settle leaves its record in place, so a later call meets it again; `settle`
    // therefore has to cope with a rename that is already partly done.
    if (auto settled = settle(pending); !settled) {
      report(fmt::format("Failed to settle the interrupted rename of robot {}: {}\n", pending.robot_id,
                         settled.error()));
      continue;
    }
    std::error_code gone;
    fs::remove(it->path(), gone);
  }
}

void RobotFilesService::finish_file_moves(const std::vector<FileMove>& moves) {
  for (const FileMove& move : moves) {
    // Makes a repeated run harmless. If a crash came after the first of two moves, the first has
    // no `from` any more and is skipped, and only the second is made. With both ends present,
    // neither is touched.
    if (!present(move.from) || present(move.to)) continue;
    std::error_code ec;
    // The interruption may have come before the parent was created. A failure here is not reported
    // by itself; the rename below then fails and is.
    fs::create_directories(move.to.parent_path(), ec);
    if (int error = rename_no_replace(move.from, move.to); error != 0)
      report(fmt::format("Failed to move {} to {}: {}\n", path_text(move.from), path_text(move.to),
                         os_error_text(error)));
  }
}

void RobotFilesService::revert_file_moves(const std::vector<FileMove>& moves) {
  // Last move first, so the steps are taken back in the opposite order to the one they were made
  // in.
  for (auto it = moves.rbegin(); it != moves.rend(); ++it) {
    if (!present(it->to) || present(it->from)) continue;
    if (int error = rename_no_replace(it->to, it->from); error != 0)
      report(fmt::format("Failed to move {} back to {}: {}\n", path_text(it->to), path_text(it->from),
                         os_error_text(error)));
  }
}

}  // namespace studio
