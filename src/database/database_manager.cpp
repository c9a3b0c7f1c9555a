#include "database/database_manager.hpp"

#include "main/application.hpp"

namespace studio {

std::expected<DatabaseManager, std::string> DatabaseManager::create(Application& app) {
  auto dir = app.app_data_dir();
  if (!dir) return std::unexpected("Failed to get app data directory: " + dir.error());
  return open_in(*dir);
}

std::expected<DatabaseManager, std::string> DatabaseManager::open_in(const std::filesystem::path&) {
  return std::unexpected(std::string("the database layer is not part of this build"));
}

}  // namespace studio
