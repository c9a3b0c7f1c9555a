// The migration runner: pending migrations in list order, unknown tracked names, and what a
// failing or killed migration leaves behind.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <map>
#include <sys/wait.h>
#include <unistd.h>

#include "database/record_mapping.hpp"
#include "database_fixtures.hpp"
#include "support/support.hpp"

namespace studio {
namespace {

using test_support::first_migrations;
using test_support::migration_names;
using test_support::open_database;
using test_support::schema_dump;
using test_support::tracked_names;

// The schema a database has with exactly the first `count` migrations applied.
// Built once per count: every commit is a sync of the file.
std::vector<std::string> reference_dump(std::size_t count) {
  // The cache lasts for the whole test process and is shared by the tests. A count of 0 still goes
  // through the runner with an empty list, so the reference has had the same treatment as a
  // database whose first migration failed.
  static std::map<std::size_t, std::vector<std::string>> built;
  if (auto it = built.find(count); it != built.end()) return it->second;
  test_support::TempDir dir;
  auto c = open_database(dir / "reference.db");
  EXPECT_TRUE(run_pending_migrations(*c, first_migrations(count)));
  return built[count] = schema_dump(*c);
}

// The range is half open, so names_from(0, 3) gives the names at positions 0, 1 and 2. The caller
// must keep begin <= end <= the length of the list.
std::vector<std::string> names_from(std::size_t begin, std::size_t end) {
  auto all = migration_names(Migrator::migrations());
  return {all.begin() + static_cast<long>(begin), all.begin() + static_cast<long>(end)};
}

TEST(MigrationRunner, AppliesWhatIsMissingInListOrder) {
  struct Case {
    const char* label;
    std::vector<std::size_t> applied_first;  // zero-based positions in the list
  };
  const Case cases[] = {
      {"first six: the seventh runs next although its name sorts first", {0, 1, 2, 3, 4, 5}},
      {"first six and the eighth: the seventh fills the gap", {0, 1, 2, 3, 4, 5, 7}},
      {"nothing yet", {}},
  };
  const auto all = Migrator::migrations();
  const auto full = reference_dump(all.size());
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.label);
    test_support::TempDir dir;
    auto c = open_database(dir / "partial.db");
    std::vector<Migration> earlier;
    // The partial list is run by the real runner, so the tracking rows of the starting state are
    // genuine, even in the case that skips position 6.
    for (auto i : tc.applied_first) earlier.push_back(all[i]);
    ASSERT_TRUE(run_pending_migrations(*c, earlier));

    auto done = Migrator::up(*c);
    ASSERT_TRUE(done) << done.error();

    // Tracking rows are expected in the order of application: what was there first, then the gaps
    // in list order. In the second case that is positions 0 to 5, 7, then 6, 8 and onward.
    std::vector<std::string> expected = migration_names(earlier);
    for (std::size_t i = 0; i < all.size(); ++i)
      if (std::find(tc.applied_first.begin(), tc.applied_first.end(), i) == tc.applied_first.end())
        expected.push_back(all[i].name);
    EXPECT_EQ(tracked_names(*c), expected);
    EXPECT_EQ(schema_dump(*c), full);
  }
}

TEST(MigrationRunner, SecondRunAppliesNothing) {
  test_support::TempDir dir;
  auto c = open_database(dir / "twice.db");
  ASSERT_TRUE(Migrator::up(*c));
  auto schema = schema_dump(*c);
  // Reading applied_at along with the name, in rowid order, lets the comparison notice rows that
  // were deleted and written again, which names alone would not show.
  auto rows = c->query_rows("SELECT version || ' ' || applied_at AS row FROM schema_migrations ORDER BY rowid",
                            [](const Statement& s) { return s.get<std::string>("row"); });
  ASSERT_TRUE(Migrator::up(*c));
  EXPECT_EQ(schema_dump(*c), schema);
  EXPECT_EQ(c->query_rows("SELECT version || ' ' || applied_at AS row FROM schema_migrations ORDER BY rowid",
                          [](const Statement& s) { return s.get<std::string>("row"); }),
            rows);
}

TEST(MigrationRunner, UnknownTrackedNamesFailBeforeAnythingIsApplied) {
  test_support::TempDir dir;
  auto c = open_database(dir / "later.db");
  ASSERT_TRUE(run_pending_migrations(*c, first_migrations(6)));
  // Only tracking rows are added, with no change to the schema, which is how the file looks to a
  // program whose list lacks these two names.
  for (const char* later : {"m20991231_000001_later_release", "m20991231_000002_even_later"})
    ASSERT_TRUE(c->execute("INSERT INTO schema_migrations (version, applied_at) VALUES (?, 0)", later));
  auto schema = schema_dump(*c);

  auto run = Migrator::up(*c);
  ASSERT_FALSE(run);
  // Every unknown name gets its own line in one message, with a newline between the lines and none
  // at the end.
  EXPECT_EQ(run.error(),
            "Migration file of version 'm20991231_000001_later_release' is missing, this migration has been applied "
            "but its file is missing\n"
            "Migration file of version 'm20991231_000002_even_later' is missing, this migration has been applied but "
            "its file is missing");
  EXPECT_EQ(schema_dump(*c), schema);
  // Six real names plus the two inserted ones. A ninth row would mean that the pending seventh
  // migration ran despite the error.
  EXPECT_EQ(tracked_names(*c).size(), 8u);
}

// A copy of the list whose migration at `position` does all its work and then fails, as if
// its last statement had failed.
std::vector<Migration> failing_at(std::size_t position) {
  auto list = Migrator::migrations();
  // The original function is copied out before its slot is overwritten, and the lambda captures it
  // by value because it outlives this call inside the returned list.
  auto real = list[position].up;
  list[position].up = [real](Connection& c) -> std::expected<void, std::string> {
    // A genuine error is passed on unchanged, so the test's check for the injected text fails if
    // the migration itself broke.
    if (auto done = real(c); !done) return done;
    return std::unexpected(std::string("injected failure"));
  };
  return list;
}

// A database at migration 8 holding robots, owned robots and rows that refer to them.
void seed_rows(Connection& c) {
  // Parents come before the rows that refer to them, since foreign keys are enforced. The two
  // owned robots differ on purpose: o1 has a nickname and a created_at, while o2 has a NULL
  // nickname and leaves created_at to the table. A failed ASSERT here returns from this helper
  // only, and the calling test goes on.
  for (const char* sql : {
           "INSERT INTO profile (id, handle) VALUES ('p1', 'one')",
           "INSERT INTO robot (id, name) VALUES ('r1', 'Arm')",
           "INSERT INTO owned_robot (id, profile_id, robot_id, nickname, registration_date, confirmation_date, "
           "last_active_date, created_at) VALUES ('o1', 'p1', 'r1', 'left', '2025-07-15T10:20:30+00:00', "
           "'2025-07-15T10:20:31+00:00', '2025-07-15T10:20:32.5+00:00', '2025-07-15T10:20:33+00:00')",
           "INSERT INTO owned_robot (id, profile_id, robot_id, nickname, registration_date, confirmation_date, "
           "last_active_date) VALUES ('o2', 'p1', 'r1', NULL, 'a', 'b', 'c')",
           "INSERT INTO command_log (id, command, status, owned_robot_id, robot_id, started_at) VALUES ('c1', 'run', "
           "'running', 'o1', 'r1', '2025-07-15T10:20:30+00:00')",
           "INSERT INTO training_run (id, status, owned_robot_id) VALUES ('t1', 'done', 'o2')",
       })
    ASSERT_TRUE(c.execute(sql)) << sql;
}

// All rows are folded into one string so that a single comparison covers them. In SQL, joining
// with NULL gives NULL and group_concat skips NULLs, so without ifnull the row o2 would drop out
// unnoticed. An empty table gives NULL, hence the optional in the callers.
const char* kOwnedRobotRows =
    "SELECT group_concat(id || '|' || robot_id || '|' || ifnull(nickname, '-') || '|' || registration_date || '|' || "
    "confirmation_date || '|' || last_active_date || '|' || ifnull(created_at, '-'), ';') AS rows FROM (SELECT * FROM "
    "owned_robot ORDER BY id)";
// Gives "o1,o2" for the seeded rows. A cleared reference shows as the text null, but if the log or
// training row itself is gone the whole result is SQL NULL, so the two losses can be told apart.
const char* kReferences =
    "SELECT (SELECT ifnull(owned_robot_id, 'null') FROM command_log WHERE id = 'c1') || ',' || (SELECT "
    "ifnull(owned_robot_id, 'null') FROM training_run WHERE id = 't1') AS refs";

TEST(MigrationRunner, FailedMigrationLeavesNoTraceAndTheNextStartCompletes) {
  const auto all = Migrator::migrations();
  const auto full = reference_dump(all.size());
  for (std::size_t position = 0; position < all.size(); ++position) {
    SCOPED_TRACE(all[position].name);
    test_support::TempDir dir;
    auto c = open_database(dir / "failing.db");
    // The seed fits the schema after eight migrations, so it can be used only when the failing one
    // is the ninth or later. Earlier positions start from an empty file.
    bool seeded = position >= 8;
    if (seeded) {
      ASSERT_TRUE(run_pending_migrations(*c, first_migrations(8)));
      seed_rows(*c);
    }
    // Without the seed the table does not exist yet and this holds an error, which is why it is
    // compared only when seeded is true.
    auto before_rows = c->query_value<std::optional<std::string>>(kOwnedRobotRows);

    auto run = run_pending_migrations(*c, failing_at(position));
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error(), "injected failure");
    // Migrations before the failing one stay applied. With position 10, the eight from the seeding
    // and the two run just now are tracked, and the failing eleventh is not.
    EXPECT_EQ(tracked_names(*c), names_from(0, position));
    EXPECT_EQ(schema_dump(*c), reference_dump(position));
    // Enforcement is a setting of the connection and not part of the schema, so the dump above
    // cannot show that a failed run left it switched off.
    EXPECT_EQ(c->query_value<std::int64_t>("PRAGMA foreign_keys"), 1);
    if (seeded) {
      EXPECT_EQ(c->query_value<std::optional<std::string>>(kOwnedRobotRows), before_rows);
      EXPECT_EQ(c->query_value<std::string>(kReferences), std::string("o1,o2"));
    }

    // The same connection is used again, so this also shows that the failure left no open
    // transaction that would block further work.
    auto next_start = Migrator::up(*c);
    ASSERT_TRUE(next_start) << next_start.error();
    EXPECT_EQ(tracked_names(*c), names_from(0, all.size()));
    EXPECT_EQ(schema_dump(*c), full);
    if (seeded) {
      EXPECT_EQ(c->query_value<std::optional<std::string>>(kOwnedRobotRows), before_rows);
      EXPECT_EQ(c->query_value<std::string>(kReferences), std::string("o1,o2"));
    }
  }
}

TEST(MigrationRunner, RealFailureOnTheLastStatementIsRetriedOnceTheCauseIsGone) {
  test_support::TempDir dir;
  auto c = open_database(dir / "blocked.db");
  ASSERT_TRUE(run_pending_migrations(*c, first_migrations(11)));
  // An index of the same name elsewhere makes the final CREATE INDEX of the last migration fail.
  ASSERT_TRUE(c->execute("CREATE INDEX ix_dataset_metadata_upload_state ON robot (name)"));

  auto run = Migrator::up(*c);
  ASSERT_FALSE(run);
  EXPECT_NE(run.error().find("already exists"), std::string::npos) << run.error();
  EXPECT_EQ(tracked_names(*c).size(), 11u);
  // Only the last statement failed, yet nothing under these names may remain, or the retry would
  // run into its own leftovers.
  EXPECT_EQ(c->query_value<std::int64_t>(
                "SELECT COUNT(*) FROM sqlite_master WHERE name IN ('installation_identity', 'dataset_metadata_upload', "
                "'uq_dataset_metadata_upload_payload')"),
            0);

  // The blocking index has to go before the retry, and it would also make the schema differ from
  // the reference.
  ASSERT_TRUE(c->execute("DROP INDEX ix_dataset_metadata_upload_state"));
  auto retried = Migrator::up(*c);
  ASSERT_TRUE(retried) << retried.error();
  EXPECT_EQ(schema_dump(*c), reference_dump(12));
}

TEST(MigrationRunner, RebuildKeepsOwnedRobotsAndTheRowsThatNameThem) {
  test_support::TempDir dir;
  auto c = open_database(dir / "rebuild.db");
  ASSERT_TRUE(run_pending_migrations(*c, first_migrations(8)));
  seed_rows(*c);
  auto before_rows = c->query_value<std::optional<std::string>>(kOwnedRobotRows);
  ASSERT_TRUE(Migrator::up(*c));

  EXPECT_EQ(c->query_value<std::optional<std::string>>(kOwnedRobotRows), before_rows);
  EXPECT_EQ(c->query_value<std::string>(kReferences), std::string("o1,o2"));
  EXPECT_EQ(c->query_value<std::int64_t>("PRAGMA foreign_keys"), 1);
  // Switching enforcement on does not examine rows that already exist, so dangling references left
  // by the rebuild would show up only in this check.
  EXPECT_EQ(c->query_value<std::int64_t>("SELECT COUNT(*) FROM pragma_foreign_key_check"), 0);

  // Nicknames stay unique; any number of robots may have none.
  EXPECT_FALSE(c->execute("INSERT INTO owned_robot (id, robot_id, nickname, registration_date, confirmation_date, "
                          "last_active_date) VALUES ('o3', 'r1', 'left', 'a', 'b', 'c')"));
  EXPECT_TRUE(c->execute("INSERT INTO owned_robot (id, robot_id, registration_date, confirmation_date, "
                         "last_active_date) VALUES ('o4', 'r1', 'a', 'b', 'c')"));
  // A profile no longer owns robots; a template still does.
  ASSERT_TRUE(c->execute("DELETE FROM profile WHERE id = 'p1'"));
  // The three are o1, o2 and o4, because o3 was refused for its duplicate nickname.
  EXPECT_EQ(c->query_value<std::int64_t>("SELECT COUNT(*) FROM owned_robot"), 3);
  ASSERT_TRUE(c->execute("DELETE FROM robot WHERE id = 'r1'"));
  EXPECT_EQ(c->query_value<std::int64_t>("SELECT COUNT(*) FROM owned_robot"), 0);
  // The log and training rows outlive the robots they named and only their references are cleared.
  EXPECT_EQ(c->query_value<std::string>(kReferences), std::string("null,null"));
}

// Runs the list in a child process that stops for good inside migration `position` (before
// or after its statements ran) and is then killed with SIGKILL.
void run_and_kill_inside(const std::filesystem::path& file, std::size_t position, bool after_statements) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // The caller must have closed its connection to the file by now, because an SQLite connection
  // must not be carried across a fork.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(fds[0]);
    auto opened = Connection::open(file);
    // Leaving through _exit keeps the child from running the exit handlers and flushing the output
    // buffers it inherited from the test process.
    if (!opened) _exit(3);
    auto list = Migrator::migrations();
    auto real = list[position].up;
    list[position].up = [&](Connection& c) -> std::expected<void, std::string> {
      if (after_statements) {
        if (auto done = real(c); !done) _exit(4);
      }
      // The byte is sent from inside the migration, after its statements if those were asked for,
      // so the parent knows where the kill lands. The loop is needed because pause returns after a
      // handled signal.
      char ready = 'x';
      (void)!write(fds[1], &ready, 1);
      while (true) pause();
    };
    (void)run_pending_migrations(**opened, list);
    _exit(5);
  }
  // The parent gives up its own write end, so a child that exits early closes the pipe and ends
  // the wait at once instead of after 30 s.
  close(fds[1]);
  char ready = 0;
  pollfd reached{fds[0], POLLIN, 0};
  // poll also reports a closed pipe, where read returns 0, so only a byte actually received counts
  // as arrival.
  const bool arrived = poll(&reached, 1, 30000) == 1 && read(fds[0], &ready, 1) == 1;
  close(fds[0]);
  // This succeeds even if the child has already exited, because its process entry stays until
  // waitpid collects it. On the failure path that must happen before the assertion below returns.
  ASSERT_EQ(kill(child, SIGKILL), 0);
  if (!arrived) waitpid(child, nullptr, 0);
  ASSERT_TRUE(arrived) << "the child did not reach the migration within 30 s";
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
}

TEST(MigrationRunner, KilledRunLeavesADatabaseTheNextStartCompletes) {
  struct Case {
    std::size_t position;
    bool after_statements;
  };
  const Case cases[] = {{0, false}, {3, false}, {6, true}, {8, true}, {10, true}, {11, true}};
  const auto full = reference_dump(12);
  for (const auto& tc : cases) {
    SCOPED_TRACE(fmt::format("killed in migration {} {} its statements", tc.position + 1,
                             tc.after_statements ? "after" : "before"));
    test_support::TempDir dir;
    auto file = dir / "killed.db";
    {
      auto c = open_database(file);
      // Positions up to 8 get exactly the migrations before them. For 10 and 11 the preparation
      // stops at eight so that the seed fits, and the child applies the rest itself: positions 8
      // and 9 before it stops in 10.
      ASSERT_TRUE(run_pending_migrations(*c, first_migrations(std::min<std::size_t>(tc.position, 8))));
      if (tc.position >= 8) seed_rows(*c);
    }
    run_and_kill_inside(file, tc.position, tc.after_statements);

    // The child never closed the file, so it is on this new connection that SQLite discards the
    // unfinished transaction.
    auto c = open_database(file);
    ASSERT_TRUE(c);
    EXPECT_EQ(tracked_names(*c), names_from(0, tc.position));
    EXPECT_EQ(schema_dump(*c), reference_dump(tc.position));
    auto next_start = Migrator::up(*c);
    ASSERT_TRUE(next_start) << next_start.error();
    EXPECT_EQ(schema_dump(*c), full);
    if (tc.position >= 8) {
      EXPECT_EQ(c->query_value<std::string>(kReferences), std::string("o1,o2"));
    }
  }
}

// Each down step, run from the newest back, gives the tables and indexes of the database
// before its migration (the seventh's down brings cart_item back).
TEST(MigrationRunner, DownStepsUndoTheirMigrations) {
  const auto all = Migrator::migrations();
  test_support::TempDir dir;
  auto c = open_database(dir / "down.db");
  ASSERT_TRUE(Migrator::up(*c));
  bool cart_item_back = false;
  // The test comes before the decrement, so the unsigned index runs from the last position down to
  // 0 without wrapping.
  for (std::size_t i = all.size(); i-- > 0;) {
    SCOPED_TRACE(all[i].name);
    auto down = run_migration_step(*c, all[i], all[i].down);
    ASSERT_TRUE(down) << down.error();
    if (i == 6) cart_item_back = true;

    test_support::TempDir ref_dir;
    auto ref = open_database(ref_dir / "reference.db");
    ASSERT_TRUE(run_pending_migrations(*ref, first_migrations(i)));
    // At i = 6 the reference has the first six migrations plus this same down step, so both sides
    // hold what that step creates. Every older position needs it too.
    if (cart_item_back) {
      ASSERT_TRUE(run_migration_step(*ref, all[6], all[6].down));
    }
    auto shape = test_support::schema_shape(*c);
    std::erase_if(shape, [](const std::string& s) { return s.find("schema_migrations") != std::string::npos; });
    auto expected = test_support::schema_shape(*ref);
    std::erase_if(expected, [](const std::string& s) { return s.find("schema_migrations") != std::string::npos; });
    EXPECT_EQ(shape, expected);
  }
}

TEST(MigrationRunner, ProfileColumnComesBackWithTheFixedProfile) {
  const auto all = Migrator::migrations();
  test_support::TempDir dir;
  auto c = open_database(dir / "profile.db");
  ASSERT_TRUE(run_pending_migrations(*c, first_migrations(8)));
  seed_rows(*c);
  ASSERT_TRUE(c->execute("DELETE FROM profile"));  // cascades: start again without a profile row
  ASSERT_TRUE(c->execute("INSERT INTO robot (id) VALUES ('r2')"));
  ASSERT_TRUE(Migrator::up(*c));
  ASSERT_TRUE(c->execute("INSERT INTO owned_robot (id, robot_id, registration_date, confirmation_date, "
                         "last_active_date) VALUES ('o5', 'r2', 'a', 'b', 'c')"));
  // Only the ninth migration is taken back, while the later ones stay applied.
  ASSERT_TRUE(run_migration_step(*c, all[8], all[8].down));
  // o5 was inserted without any profile, so the down step has to supply one. It is the only row
  // because the earlier robots went with their profile.
  EXPECT_EQ(c->query_value<std::string>("SELECT group_concat(id || ':' || profile_id) FROM owned_robot"),
            std::string("o5:local-profile"));
  // The profile table was emptied above, so the down step must also create the row that the
  // restored column refers to.
  EXPECT_EQ(c->query_value<std::string>("SELECT handle FROM profile WHERE id = 'local-profile'"), std::string("local"));
  EXPECT_EQ(c->query_value<std::int64_t>("PRAGMA foreign_keys"), 1);
}

}  // namespace
}  // namespace studio
