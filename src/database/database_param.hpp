#pragma once
// The command-table parameter for the database connection: a command that declares
// `database()` receives `Connection&` (or the shared pointer) and never runs when the
// database failed to open; the call is answered "Database not initialized" instead, after
// the payload has been checked.
#include <expected>
#include <memory>
#include <string>

#include "core/command_table.hpp"
#include "database/connection.hpp"
#include "database/database_manager.hpp"

namespace studio {

struct DatabaseParam {
  static constexpr bool late = true;
  using stored = std::shared_ptr<Connection>;
  std::expected<stored, std::string> resolve(const CommandContext& ctx) const {
    return require_database(ctx.app.states().get<DatabaseManager>());
  }
  static Connection& pass(stored& v) { return *v; }
};

// Handed over as shared ownership, for work that outlives the call (a run's monitor).
struct SharedDatabaseParam {
  static constexpr bool late = true;
  using stored = std::shared_ptr<Connection>;
  std::expected<stored, std::string> resolve(const CommandContext& ctx) const { return DatabaseParam{}.resolve(ctx); }
  static stored pass(stored& v) { return v; }
};

constexpr DatabaseParam database() { return {}; }
constexpr SharedDatabaseParam shared_database() { return {}; }

}  // namespace studio
