#pragma once
// Fixtures of the database suite: opening a file, the stored schema as comparable text, and
// migration lists cut short or made to fail.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "database/connection.hpp"
#include "database/migration_runner.hpp"
#include "migration/src/migrator.hpp"

namespace studio::test_support {

inline std::shared_ptr<Connection> open_database(const std::filesystem::path& file) {
  auto c = Connection::open(file);
  if (!c) {
    ADD_FAILURE() << "opening " << file << ": " << c.error();
    return nullptr;
  }
  // No syncs to disk: the suite commits hundreds of times, and a killed process (the worst
  // it does) loses nothing the kernel already holds.
  EXPECT_TRUE((*c)->execute("PRAGMA synchronous = OFF"));
  return *c;
}

// Every schema object with its SQL text, ordered by name: equal dumps mean equal schemas.
inline std::vector<std::string> schema_dump(Connection& c) {
  auto rows = c.query_rows(
      "SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY name", [](const Statement& s) {
        return std::expected<std::string, std::string>(
            fmt::format("{} {} on {}: {}", s.column_text(0), s.column_text(1), s.column_text(2), s.column_text(3)));
      });
  EXPECT_TRUE(rows.has_value()) << rows.error();
  return rows ? *rows : std::vector<std::string>{};
}

// Tables with their column names and indexes with their columns, ignoring declared types and
// SQL texts (for steps that rebuild a table from different SQL).
inline std::vector<std::string> schema_shape(Connection& c) {
  std::vector<std::string> out;
  auto objects = c.query_rows("SELECT type, name, tbl_name FROM sqlite_master ORDER BY name", [](const Statement& s) {
    return std::expected<std::vector<std::string>, std::string>({s.column_text(0), s.column_text(1), s.column_text(2)});
  });
  EXPECT_TRUE(objects.has_value());
  if (!objects) return out;
  for (const auto& o : *objects) {
    const char* pragma = o[0] == "table" ? "table_info" : "index_info";
    auto columns = c.query_rows(fmt::format("SELECT name FROM pragma_{}(?)", pragma),
                                [](const Statement& s) { return s.get<std::string>("name"); }, o[1]);
    EXPECT_TRUE(columns.has_value());
    out.push_back(fmt::format("{} {} on {} ({})", o[0], o[1], o[2], fmt::join(columns ? *columns : std::vector<std::string>{}, ", ")));
  }
  return out;
}

inline std::vector<std::string> tracked_names(Connection& c) {
  auto names = applied_migrations(c);
  EXPECT_TRUE(names.has_value()) << names.error();
  return names ? *names : std::vector<std::string>{};
}

inline std::vector<std::string> migration_names(const std::vector<Migration>& list) {
  std::vector<std::string> out;
  for (const auto& m : list) out.push_back(m.name);
  return out;
}

inline std::vector<Migration> first_migrations(std::size_t count) {
  auto all = Migrator::migrations();
  all.resize(count);
  return all;
}

}  // namespace studio::test_support
