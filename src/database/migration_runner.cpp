/*
 * Brings a database up to the schema the caller's migration list describes. run_pending_migrations
 * makes sure the tracking table exists, reads the names in it, refuses names the list does not
 * know, and passes each remaining migration to run_guarded. That helper supplies the transaction
 * and the foreign-key switch, and run_migration_step uses it too, so a single step runs under the
 * same conditions. The connection's lock is held for the whole run.
 */
#include "database/migration_runner.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "database/connection.hpp"

namespace studio {

namespace {

std::int64_t unix_seconds_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Created only when missing: asked with a read first, a current database takes no write lock.
std::expected<void, std::string> create_tracking_table(Connection& connection) {
  auto present = connection.query_value<std::int64_t>(
      "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = ?", std::string(kMigrationTable));
  if (!present) return std::unexpected(present.error());
  if (*present > 0) return {};
  // IF NOT EXISTS still matters after the check above: another instance may create the table
  // between the read and this statement.
  auto created = connection.execute(fmt::format(
      "CREATE TABLE IF NOT EXISTS {} ( \"version\" varchar NOT NULL PRIMARY KEY, \"applied_at\" bigint NOT NULL )",
      quote_identifier(kMigrationTable)));
  if (!created) return std::unexpected(created.error());
  return {};
}

// `body` inside a transaction; foreign keys off around it when the migration asks.
std::expected<void, std::string> run_guarded(Connection& connection, const Migration& migration,
                                             const std::function<std::expected<void, std::string>()>& body) {
  auto held = connection.lock();
  if (migration.foreign_keys_off) {
    if (auto off = connection.execute("PRAGMA foreign_keys = OFF"); !off) return std::unexpected(off.error());
  }
  auto result = connection.transaction(body);
  if (migration.foreign_keys_off) {
    auto on = connection.execute("PRAGMA foreign_keys = ON");
    // If the body failed too, its error is the one returned, since it names the original cause.
    if (result && !on) return std::unexpected(on.error());
  }
  return result;
}

}  // namespace

// Statements that ran before a failure are not undone here; that takes a surrounding transaction,
// such as the one run_guarded opens for a migration.
std::expected<void, std::string> execute_each(Connection& connection, std::initializer_list<std::string_view> statements) {
  for (std::string_view sql : statements) {
    auto done = connection.execute(sql);
    if (!done) return std::unexpected(done.error());
  }
  return {};
}

// Ordering by rowid gives the order of insertion, while ordering by version would sort the names
// as text.
std::expected<std::vector<std::string>, std::string> applied_migrations(Connection& connection) {
  return connection.query_rows(
      fmt::format("SELECT \"version\" FROM {} ORDER BY rowid", quote_identifier(kMigrationTable)),
      [](const Statement& row) { return row.get<std::string>("version"); });
}

std::expected<void, std::string> run_migration_step(Connection& connection, const Migration& migration,
                                                    const MigrationStep& step) {
  return run_guarded(connection, migration, [&] { return step(connection); });
}

std::expected<void, std::string> run_pending_migrations(Connection& connection, const std::vector<Migration>& migrations) {
  auto held = connection.lock();
  if (auto created = create_tracking_table(connection); !created) return created;
  auto applied = applied_migrations(connection);
  if (!applied) return std::unexpected(applied.error());

  auto known = [&](const std::string& name) {
    return std::any_of(migrations.begin(), migrations.end(), [&](const Migration& m) { return m.name == name; });
  };
  // All unknown names are collected first, so one error lists them all, a line for each.
  std::vector<std::string> missing;
  for (const auto& name : *applied)
    if (!known(name))
      missing.push_back(fmt::format(
          "Migration file of version '{}' is missing, this migration has been applied but its file is missing", name));
  if (!missing.empty()) return std::unexpected(fmt::format("{}", fmt::join(missing, "\n")));

  // A table name cannot be a bound parameter, so it is quoted into the text; the values are bound.
  const std::string record_sql = fmt::format("INSERT INTO {} (\"version\", \"applied_at\") VALUES (?, ?)",
                                             quote_identifier(kMigrationTable));
  const std::string applied_sql =
      fmt::format("SELECT COUNT(*) FROM {} WHERE \"version\" = ?", quote_identifier(kMigrationTable));
  // With a list of a, b, c and only a tracked, b and c each get their own transaction. If c fails,
  // b stays applied and the next start resumes at c.
  for (const auto& migration : migrations) {
    if (std::find(applied->begin(), applied->end(), migration.name) != applied->end()) continue;
    auto done = run_guarded(connection, migration, [&]() -> std::expected<void, std::string> {
      // Another instance starting at the same time may have applied it since the list above
      // was read; asked again under the write lock, the answer holds until the commit.
      auto already = connection.query_value<std::int64_t>(applied_sql, migration.name);
      if (!already) return std::unexpected(already.error());
      // Success without work: the transaction ends with nothing written and the loop moves on to
      // the next migration.
      if (*already > 0) return {};
      if (auto up = migration.up(connection); !up) return up;
      auto recorded = connection.execute(record_sql, migration.name, unix_seconds_now());
      if (!recorded) return std::unexpected(recorded.error());
      return {};
    });
    if (!done) return done;
  }
  return {};
}

}  // namespace studio
