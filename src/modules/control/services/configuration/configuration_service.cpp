/*
 * Moves a robot's cache directory when its nickname changes, taking both directories as the
 * parents of the remote config paths. Cases with nothing to move are settled first, then an
 * occupied destination is refused, and only then is the disk changed.
 */
#include "modules/control/services/configuration/configuration_service.hpp"

#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "common/text.hpp"
#include "services/directory/directory_service.hpp"

namespace studio {
namespace fs = std::filesystem;

namespace {

// Compares component by component without touching the disk, so doubled separators do not matter,
// but links and ".." are not resolved.
bool same_path(const fs::path& a, const fs::path& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

}  // namespace

std::expected<void, std::string> ConfigurationService::rename_robot_cache_dir(std::string_view old_nickname,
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
  // Must precede the destination check: for one and the same directory that check would find it
  // existing and refuse the rename.
  if (same_path(old_dir, new_dir)) return {};

  const std::string taken = fmt::format("Cannot rename robot cache from '{}' to '{}': destination already exists",
                                        old_nickname, new_nickname);
  if (fs::exists(new_dir, ec)) return std::unexpected(taken);

  // Only the parent is created, because the rename needs the destination name itself to be free.
  fs::create_directories(new_dir.parent_path(), ec);
  if (ec) return std::unexpected(os_error_text(ec));
  // Between the look and the move the destination may have appeared; it is never replaced.
  if (int error = rename_no_replace(old_dir, new_dir); error != 0) {
    if (error == EEXIST || error == ENOTEMPTY) return std::unexpected(taken);
    return std::unexpected(os_error_text(error));
  }
  // Recorded only once the rename has succeeded, so an undo never meets a move that did not
  // happen.
  if (moves) moves->push_back({old_dir, new_dir});
  return {};
}

}  // namespace studio
