#pragma once
// A robot's files on disk, named after its nickname: its own directory under the library cache
// and its calibration files. Both the robot records and the configuration commands rename them.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "services/robot_files/file_move.hpp"

namespace studio::RobotFilesService {

// The operator's leader arms: calibration `teleoperators/<kLeaderTeleopType>/<id>.json`.
inline constexpr std::string_view kLeaderTeleopType = "tandrell_leader";
inline constexpr std::string_view kLeftLeaderId = "tandrell_left";
inline constexpr std::string_view kRightLeaderId = "tandrell_right";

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

}  // namespace studio::RobotFilesService
