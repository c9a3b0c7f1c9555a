#pragma once
// The single authority for shared paths: the project root, the library fork and its virtual
// environment, and the library cache with each robot's files and the model cache.
#include <climits>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace studio {

using PathResult = std::expected<std::filesystem::path, std::string>;

namespace DirectoryService {

PathResult get_current_dir();
PathResult get_current_dir_dev();
void set_project_root_override(const std::filesystem::path& path);
bool is_valid_project_root(const std::filesystem::path& path);
std::expected<std::string, std::string> validate_path_segment(std::string_view value, std::string_view field);

// Folders the program keeps in the library cache beside the robots' own folders; a robot
// named like one of them would take every robot's files along on a rename.
inline constexpr std::string_view kSharedCacheFolders[] = {"calibration", "ai_models", "settings",
                                                           "halvex-studio", "pairing",  ".pending-renames"};
// The longest nickname in bytes: the robot's calibration files are named "<nickname>.json",
// and a folder entry holds at most NAME_MAX bytes.
inline constexpr std::size_t kMaxNicknameBytes = NAME_MAX - std::string_view(".json").size();
// A nickname as stored: trimmed, a valid folder name, short enough for the robot's file
// names, and none of the shared folders.
std::expected<std::string, std::string> validate_nickname(std::string_view value);

PathResult get_lerobot_halvex_dir();
PathResult get_virtual_env_bin_path();
PathResult get_dataset_sync_dir();
PathResult get_home_dir();
PathResult get_lerobot_cache_dir();
PathResult get_robot_config_path(std::string_view nickname);
PathResult get_remote_config_path(std::string_view nickname);
PathResult get_robot_calibration_path(std::string_view robot_type, std::string_view filename);
PathResult get_lerobot_ai_model_repository_path(std::string_view repo_id);
PathResult get_lerobot_ai_model_path(std::string_view repo_id, std::string_view model_name);

}  // namespace DirectoryService

namespace BuildService {
bool is_dev_mode();
// The rule on an executable path: its directory is "debug" or "release" inside "target".
bool is_dev_build_path(const std::filesystem::path& executable);
}  // namespace BuildService

}  // namespace studio
