#pragma once
// The one database connection of the program, opened and migrated at start-up.
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

namespace studio {

class Application;
class Connection;

class DatabaseManager {
 public:
  // Opens "halvex-studio.db" in the application data directory, applies the pending
  // migrations and makes sure the installation identity row exists.
  static std::expected<DatabaseManager, std::string> create(Application& app);
  static std::expected<DatabaseManager, std::string> open_in(const std::filesystem::path& app_data_dir);

  // Copies share the same connection.
  std::shared_ptr<Connection> connection() const { return connection_; }

 private:
  explicit DatabaseManager(std::shared_ptr<Connection> c) : connection_(std::move(c)) {}
  std::shared_ptr<Connection> connection_;
};

inline constexpr const char* kDatabaseNotInitialized = "Database not initialized";

}  // namespace studio
