/*
 * Picks the data directory from the environment first and the home directory second, without
 * creating it.
 */
#include "main/app_paths.hpp"

#include <cstdlib>

#include "services/directory/directory_service.hpp"

namespace studio {

std::expected<std::filesystem::path, std::string> default_app_data_dir(std::string_view identifier) {
  // An unset, empty or relative value falls through to the home directory.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg && std::filesystem::path(xdg).is_absolute())
    return std::filesystem::path(xdg) / identifier;
  auto home = DirectoryService::get_home_dir();
  if (!home) return std::unexpected(home.error());
  return *home / ".local" / "share" / identifier;
}

}  // namespace studio
