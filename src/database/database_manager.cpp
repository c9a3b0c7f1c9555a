/*
 * Opens the SQLite file in the application data folder and hands out the shared connection to it.
 * Creation ends in the three-argument open_in, which repeats open_and_migrate while the failure is
 * a lock held elsewhere and gives up at once on other errors. An attempt opens the file, migrates
 * it, then makes sure the identity row exists, and the order matters because each step builds on
 * the one before. Later callers reach the connection through require_database.
 */
#include "database/database_manager.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

#include <fmt/format.h>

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

namespace {

// Another instance starting on the same data folder may hold the database (its migrations, a
// switch of the journal mode): start-up waits for it rather than go on without a database.
constexpr std::chrono::seconds kStartupLockWait{120};

// One complete attempt. A failure at any step returns only the error, so open_in starts its next
// try with a new open; migrations committed by an earlier try are found in the tracking table and
// skipped.
std::expected<std::shared_ptr<Connection>, std::string> open_and_migrate(const std::filesystem::path& file,
                                                                         const std::vector<Migration>& schema,
                                                                         int busy_timeout_milliseconds) {
  auto connection = Connection::open(file, busy_timeout_milliseconds);
  if (!connection) return std::unexpected(connection.error());
  if (auto migrated = run_pending_migrations(**connection, schema); !migrated) return std::unexpected(migrated.error());
  if (auto identity = DatabaseManager::ensure_installation_identity(**connection); !identity)
    return std::unexpected(identity.error());
  return connection;
}

}  // namespace

std::expected<DatabaseManager, std::string> DatabaseManager::open_in(const std::filesystem::path& app_data_dir,
                                                                    const std::vector<Migration>& schema) {
  return open_in(app_data_dir, schema, kBusyTimeoutMilliseconds);
}

std::expected<DatabaseManager, std::string> DatabaseManager::open_in(const std::filesystem::path& app_data_dir,
                                                                    const std::vector<Migration>& schema,
                                                                    int busy_timeout_milliseconds) {
  std::error_code ec;
  std::filesystem::create_directories(app_data_dir, ec);
  if (ec) return std::unexpected("Failed to create app data directory: " + os_error_text(ec));

  // A steady clock keeps the limit unaffected by changes to the system time.
  const auto deadline = std::chrono::steady_clock::now() + kStartupLockWait;
  std::chrono::milliseconds pause{10};
  while (true) {
    auto connection = open_and_migrate(app_data_dir / kDatabaseFileName, schema, busy_timeout_milliseconds);
    if (connection) return DatabaseManager(std::move(*connection));
    // The lock is recognised from the error text alone, so the steps of open_and_migrate must pass
    // the connection's message on in a form is_busy_error still matches.
    if (!is_busy_error(connection.error())) return std::unexpected(connection.error());
    // Tested after an attempt, so at least one is made, and the last may run past the deadline by
    // its own duration.
    if (std::chrono::steady_clock::now() >= deadline)
      return std::unexpected(fmt::format("{} (another program kept the database locked for {} seconds)",
                                         connection.error(), kStartupLockWait.count()));
    std::this_thread::sleep_for(pause);
    // The waits grow 10, 20, 40, 80, 160, 320 and then stay at 500 ms.
    pause = std::min(pause * 2, std::chrono::milliseconds(500));
  }
}

std::expected<void, std::string> DatabaseManager::ensure_installation_identity(Connection& connection) {
  // A database that has its row is not written to, so a usual start takes no write lock.
  auto present =
      connection.query_value<std::int64_t>("SELECT COUNT(*) FROM installation_identity WHERE singleton_key = 1");
  if (!present) return std::unexpected(present.error());
  if (*present > 0) return {};
  auto now = Timestamp::now();
  // OR IGNORE covers two instances that both counted zero: the later insert that conflicts with
  // the existing row is skipped without an error, and the first identity stays.
  auto inserted = connection.execute(
      "INSERT OR IGNORE INTO installation_identity (singleton_key, installation_id, customer_id, created_at, "
      "updated_at) VALUES (1, ?, NULL, ?, ?)",
      new_uuid_v7(), now, now);
  if (!inserted) return std::unexpected(inserted.error());
  return {};
}

std::expected<std::shared_ptr<Connection>, std::string> require_database(const std::shared_ptr<DatabaseManager>& database) {
  // A null manager and a manager without a connection give the same error, so a successful result
  // is never a null pointer.
  if (!database || !database->connection()) return std::unexpected(std::string(kDatabaseNotInitialized));
  return database->connection();
}

}  // namespace studio
