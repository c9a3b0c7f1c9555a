#include "services/robot_files/robot_files_service.hpp"

#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "common/text.hpp"
#include "services/directory/directory_service.hpp"

namespace studio {
namespace fs = std::filesystem;

namespace {

bool same_path(const fs::path& a, const fs::path& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// The operator's two leader-arm files belong to the desktop, not to any robot: a robot that
// happens to carry one of their names neither takes them along nor overwrites them.
bool is_leader_arm_file(std::string_view kind, const fs::path& type_dir, const std::string& name) {
  if (kind != "teleoperators" || type_dir.filename() != RobotFilesService::kLeaderTeleopType) return false;
  return name == RobotFilesService::kLeftLeaderId || name == RobotFilesService::kRightLeaderId;
}

}  // namespace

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
  if (!fs::exists(old_dir, ec) || ec) return {};
  if (same_path(old_dir, new_dir)) return {};

  const std::string taken = fmt::format("Cannot rename robot cache from '{}' to '{}': destination already exists",
                                        old_nickname, new_nickname);
  if (fs::exists(new_dir, ec)) return std::unexpected(taken);

  fs::create_directories(new_dir.parent_path(), ec);
  if (ec) return std::unexpected(os_error_text(ec));
  // Between the look and the move the destination may have appeared; it is never replaced.
  if (int error = rename_no_replace(old_dir, new_dir); error != 0) {
    if (error == EEXIST || error == ENOTEMPTY) return std::unexpected(taken);
    return std::unexpected(os_error_text(error));
  }
  if (moves) moves->push_back({old_dir, new_dir});
  return {};
}

std::expected<void, std::string> RobotFilesService::rename_nickname_references(std::string_view old_nickname,
                                                                                std::string_view new_nickname,
                                                                                std::vector<FileMove>* moves) {
  const std::string old_name = trim_unicode_whitespace(old_nickname);
  const std::string new_name = trim_unicode_whitespace(new_nickname);
  if (old_name.empty() || old_name == new_name) return {};

  auto cache = DirectoryService::get_lerobot_cache_dir();
  if (!cache) return std::unexpected(cache.error());
  const fs::path calibration = *cache / "calibration";
  std::error_code ec;
  if (!fs::exists(calibration, ec) || ec) return {};

  for (const char* kind : {"teleoperators", "robots"}) {
    const fs::path kind_dir = calibration / kind;
    if (!fs::exists(kind_dir, ec) || ec) continue;
    fs::directory_iterator it(kind_dir, ec);
    if (ec) return std::unexpected(os_error_text(ec));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) return std::unexpected(os_error_text(ec));
      if (is_leader_arm_file(kind, it->path(), old_name) || is_leader_arm_file(kind, it->path(), new_name)) continue;
      const fs::path source = it->path() / (old_name + ".json");
      const fs::path target = it->path() / (new_name + ".json");
      std::error_code probe;
      if (!fs::exists(source, probe) || fs::exists(target, probe)) continue;
      int error = rename_no_replace(source, target);
      if (error == EEXIST) continue;  // appeared meanwhile: passed over, like one seen before
      if (error != 0) return std::unexpected(os_error_text(error));
      if (moves) moves->push_back({source, target});
    }
    if (ec) return std::unexpected(os_error_text(ec));
  }
  return {};
}

}  // namespace studio
