#pragma once
// Forward-only schema migrations, tracked in the table "schema_migrations" of the same
// database (one row per applied migration: its stored name and the Unix second it finished).
//
// Each migration runs in one transaction together with its tracking row, so a migration
// that fails or is cut off half way leaves the database as it was before that migration,
// and the next start runs it again from the top.
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace studio {

class Connection;

using MigrationStep = std::function<std::expected<void, std::string>(Connection&)>;

struct Migration {
  std::string name;  // the stored name; a database knows the migration only by this text
  MigrationStep up;
  MigrationStep down;
  // The step rebuilds a table that others reference: foreign-key enforcement is switched
  // off around its transaction (SQLite ignores the pragma inside one) and back on after,
  // whatever the outcome, so the drop of the old table fires no ON DELETE action.
  bool foreign_keys_off = false;
};

inline constexpr std::string_view kMigrationTable = "schema_migrations";

// Runs the statements one after another; the first failure ends the run with its error.
std::expected<void, std::string> execute_each(Connection& connection, std::initializer_list<std::string_view> statements);

// Applies every migration of `migrations` that the tracking table does not list, in list
// order. A tracked name missing from the list fails the run before anything is applied.
std::expected<void, std::string> run_pending_migrations(Connection& connection, const std::vector<Migration>& migrations);

// Runs one step (`up` or `down`) the way the runner does, without touching the tracking
// table: in a transaction, with foreign keys off around it when the migration asks.
std::expected<void, std::string> run_migration_step(Connection& connection, const Migration& migration,
                                                    const MigrationStep& step);

// Stored names in the order they were applied.
std::expected<std::vector<std::string>, std::string> applied_migrations(Connection& connection);

}  // namespace studio
