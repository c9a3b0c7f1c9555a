// The database at start-up, through the developer tool: a new data directory gets the full
// schema, a second start changes nothing, and a database that cannot be used leaves the
// program running without one.
#include <gtest/gtest.h>

#include "database/database_manager.hpp"
#include "database_fixtures.hpp"
#include "support/support.hpp"

namespace studio {
namespace {

namespace fs = std::filesystem;

// Runs the tool as a separate process, so its database connection is gone by the time this
// returns. HOME points into the temporary directory to keep the run away from the user's real
// home.
test_support::ProcessOutput invoke(const test_support::TempDir& home, const fs::path& data_dir, const std::string& command) {
  return test_support::run_process({test_support::studio_invoke_path(), "--data-dir", data_dir.string(), command},
                              {"HOME=" + home.path().string()});
}

// Schema and the rows start-up writes.
std::vector<std::string> stored_state(const fs::path& file) {
  auto c = test_support::open_database(file);
  if (!c) return {};
  auto state = test_support::schema_dump(*c);
  // Both tables are reduced to one text column so that UNION ALL can join them. ifnull is needed
  // because || with a NULL operand makes the whole line NULL. With the timestamps included, a
  // second start that rewrote a row would show.
  auto rows = c->query_rows(
      "SELECT version || ' ' || applied_at AS r FROM schema_migrations UNION ALL SELECT singleton_key || ' ' || "
      "installation_id || ' ' || ifnull(customer_id, '-') || ' ' || created_at || ' ' || updated_at FROM "
      "installation_identity",
      [](const Statement& s) { return s.get<std::string>(0); });
  EXPECT_TRUE(rows);
  if (rows) state.insert(state.end(), rows->begin(), rows->end());
  return state;
}

// Tests the prefix at the start of every line, including a last line without a newline: "ab\nac"
// with prefix "a" gives 2. Text that ends in a newline adds no empty line.
std::size_t count_lines_starting(const std::string& text, const std::string& prefix) {
  std::size_t n = 0, at = 0;
  while (at < text.size()) {
    auto end = text.find('\n', at);
    if (text.compare(at, prefix.size(), prefix) == 0) ++n;
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return n;
}

TEST(StartupDatabase, NewDataDirectoryGetsTheSchemaAndASecondStartChangesNothing) {
  test_support::TempDir home;
  // Neither directory level exists yet, and the space in the name checks that the path arrives as
  // one argument.
  auto data_dir = home / "new" / "app data";
  auto first = invoke(home, data_dir, "get_app_mode");
  ASSERT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(first.out, "false\n");
  EXPECT_NE(first.err.find("Database initialized successfully\nDatabase manager added to app state\n"),
            std::string::npos)
      << first.err;

  auto file = data_dir / kDatabaseFileName;
  auto after_first = stored_state(file);
  {
    // The inner block closes this connection before the second start opens the same file.
    auto c = test_support::open_database(file);
    EXPECT_EQ(test_support::tracked_names(*c), test_support::migration_names(Migrator::migrations()));
  }

  auto second = invoke(home, data_dir, "get_app_mode");
  ASSERT_EQ(second.exit_code, 0) << second.err;
  EXPECT_EQ(stored_state(file), after_first);
}

TEST(StartupDatabase, UnusableDatabaseLeavesTheProgramRunningWithoutOne) {
  test_support::TempDir home;
  // A regular file stands where the parent directory of "app" would have to be, so creating the
  // data directory fails.
  test_support::write_file(home / "blocker", "a file where a directory should be");
  test_support::write_file(home / "text" / kDatabaseFileName, "hello\n");
  fs::create_directories(home / "later");
  {
    // A fully migrated database with one more recorded version, which the program's own list does
    // not contain.
    auto c = test_support::open_database(home / "later" / kDatabaseFileName);
    ASSERT_TRUE(Migrator::up(*c));
    ASSERT_TRUE(c->execute("INSERT INTO schema_migrations VALUES ('m20991231_000001_later_release', 0)"));
  }
  struct Case {
    fs::path data_dir;
    std::string error_start;
  };
  const Case cases[] = {
      {home / "later",
       "Failed to initialize database: Migration file of version 'm20991231_000001_later_release' is missing, this "
       "migration has been applied but its file is missing\n"},
      {home / "text", "Failed to initialize database: error returned from database: "},
      {home / "blocker" / "app", "Failed to initialize database: Failed to create app data directory: "},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.data_dir);
    auto run = invoke(home, tc.data_dir, "get_app_mode");
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, "false\n");
    // The failure is reported exactly once, while the exit code and the command's output stay as
    // they are with a working database.
    EXPECT_EQ(count_lines_starting(run.err, "Failed to initialize database: "), 1u) << run.err;
    EXPECT_NE(run.err.find(tc.error_start), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("Database manager added to app state"), std::string::npos) << run.err;
  }
}

}  // namespace
}  // namespace studio
