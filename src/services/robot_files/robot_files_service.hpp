#pragma once
// A robot's files on disk, named after its nickname: its own directory under the library cache
// and its calibration files. Both the robot records and the configuration commands rename them.
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "services/robot_files/file_move.hpp"

namespace studio::RobotFilesService {

// The operator's leader arms: calibration `teleoperators/<kLeaderTeleopType>/<id>.json`.
inline constexpr std::string_view kLeaderTeleopType = "tandrell_leader";
inline constexpr std::string_view kLeftLeaderId = "tandrell_left";
inline constexpr std::string_view kRightLeaderId = "tandrell_right";

// Robot files change under one lock: a rename holds it from its first move until its row is
// committed, and a read that may create a robot's missing files holds it while it looks and writes.
std::unique_lock<std::mutex> lock_robot_files();

// A nickname a committed rename has left behind: its robot's files moved on, so a read still
// on its way for it finds none and must not make them again. Giving the nickname to a robot
// again (add, or rename to it) ends this. Kept for the life of the process; call under the lock.
void retire_nickname(std::string_view nickname);
void reclaim_nickname(std::string_view nickname);
bool nickname_retired(std::string_view nickname);

// Moves the directory holding the robot's `remote_config.json` from the old nickname's place
// to the new one's. Nothing is moved when the old directory does not exist or both name the
// same directory; an existing destination is never replaced. A move done is appended to
// `moves` (when given) so the caller can undo it.
std::expected<void, std::string> rename_robot_cache_dir(std::string_view old_nickname, std::string_view new_nickname,
                                                        std::vector<FileMove>* moves = nullptr);

// Renames `<old>.json` to `<new>.json` in every type directory of both calibration kinds
// (`calibration/{teleoperators,robots}/<type>/`), where the new file does not exist yet. The
// first failure ends it; each move done is appended to `moves` (when given) so the caller can
// undo them.
std::expected<void, std::string> rename_nickname_references(std::string_view old_nickname,
                                                            std::string_view new_nickname,
                                                            std::vector<FileMove>* moves = nullptr);

// Every move a rename from `old_nickname` to `new_nickname` would make, as things are now:
// the cache directory first, then the calibration files. Nothing is moved.
std::expected<std::vector<FileMove>, std::string> plan_rename(std::string_view old_nickname,
                                                              std::string_view new_nickname);

// A rename in progress, kept on disk (and synced) before its first move, so a rename cut
// short by a crash can be finished or undone at the next start.
struct PendingRename {
  std::string robot_id;
  std::string old_nickname;
  std::string new_nickname;
  std::vector<FileMove> moves;
};

// The folder of pending renames under the library cache, one file per robot id.
std::expected<std::filesystem::path, std::string> pending_renames_dir();
std::expected<void, std::string> record_pending_rename(const PendingRename& pending);
void forget_pending_rename(const std::string& robot_id);

// Calls `settle(pending)` for each recorded rename; when it succeeds the record goes. Records
// that cannot be read are reported on standard error and kept.
void settle_pending_renames(const std::function<std::expected<void, std::string>(const PendingRename&)>& settle);

// Puts the planned moves' files where they belong: forward (each `from` still present and
// `to` free moves to `to`) or back (each `to` present and `from` free moves back).
void finish_file_moves(const std::vector<FileMove>& moves);
void revert_file_moves(const std::vector<FileMove>& moves);

}  // namespace studio::RobotFilesService
