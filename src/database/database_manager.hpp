#pragma once
// The one database connection of the program, opened and migrated at start-up and then
// registered as shared state. Commands declare the `database()` parameter
// (database/database_param.hpp), which answers "Database not initialized" when it is absent.
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "database/migration_runner.hpp"

namespace studio {

class Application;
class Connection;

inline constexpr const char* kDatabaseNotInitialized = "Database not initialized";
inline constexpr const char* kDatabaseFileName = "halvex-studio.db";

class DatabaseManager {
 public:
  // Opens "halvex-studio.db" in the application data directory and applies the pending
  // migrations of `schema` (the caller passes the application's, Migrator::migrations()).
  // A directory that cannot be resolved or created is returned as an error like any other
  // database failure, so the caller carries on without a database.
  static std::expected<DatabaseManager, std::string> create(Application& app, const std::vector<Migration>& schema);
  // The same in a given directory (created with its missing ancestors). While another program
  // holds the database locked, the attempt is repeated for up to two minutes before it fails.
  static std::expected<DatabaseManager, std::string> open_in(const std::filesystem::path& app_data_dir,
                                                             const std::vector<Migration>& schema);
  // The same with each statement's wait for another program's lock chosen (Connection::open):
  // tests shorten it below the time they hold the lock.
  static std::expected<DatabaseManager, std::string> open_in(const std::filesystem::path& app_data_dir,
                                                             const std::vector<Migration>& schema,
                                                             int busy_timeout_milliseconds);

  // The step after migrating.
  static std::expected<void, std::string> ensure_installation_identity(Connection& connection);

  // Copies share the same connection.
  std::shared_ptr<Connection> connection() const { return connection_; }

 private:
  explicit DatabaseManager(std::shared_ptr<Connection> c) : connection_(std::move(c)) {}
  std::shared_ptr<Connection> connection_;
};

// The connection of a registered manager, or "Database not initialized".
std::expected<std::shared_ptr<Connection>, std::string> require_database(const std::shared_ptr<DatabaseManager>& database);

}  // namespace studio
