#include "database/database_manager.hpp"

#include "common/text.hpp"
#include "database/connection.hpp"
#include "database/timestamp.hpp"
#include "database/uuid.hpp"
#include "core/application.hpp"

namespace studio {

std::expected<DatabaseManager, std::string> DatabaseManager::create(Application& app, const std::vector<Migration>& schema) {
  auto dir = app.app_data_dir();
  if (!dir) return std::unexpected("Failed to get app data directory: " + dir.error());
  return open_in(*dir, schema);
}

std::expected<DatabaseManager, std::string> DatabaseManager::open_in(const std::filesystem::path& app_data_dir,
                                                                    const std::vector<Migration>& schema) {
  std::error_code ec;
  std::filesystem::create_directories(app_data_dir, ec);
  if (ec) return std::unexpected("Failed to create app data directory: " + os_error_text(ec));

  auto connection = Connection::open(app_data_dir / kDatabaseFileName);
  if (!connection) return std::unexpected(connection.error());
  if (auto migrated = run_pending_migrations(**connection, schema); !migrated) return std::unexpected(migrated.error());
  if (auto identity = ensure_installation_identity(**connection); !identity) return std::unexpected(identity.error());
  return DatabaseManager(std::move(*connection));
}

std::expected<void, std::string> DatabaseManager::ensure_installation_identity(Connection& connection) {
  auto now = Timestamp::now();
  auto inserted = connection.execute(
      "INSERT OR IGNORE INTO installation_identity (singleton_key, installation_id, customer_id, created_at, "
      "updated_at) VALUES (1, ?, NULL, ?, ?)",
      new_uuid_v7(), now, now);
  if (!inserted) return std::unexpected(inserted.error());
  return {};
}

std::expected<std::shared_ptr<Connection>, std::string> require_database(const std::shared_ptr<DatabaseManager>& database) {
  if (!database || !database->connection()) return std::unexpected(std::string(kDatabaseNotInitialized));
  return database->connection();
}

}  // namespace studio
