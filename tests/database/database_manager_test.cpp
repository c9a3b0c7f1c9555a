// Opening the application database: the file, the installation identity, and failures that
// leave the program without a database instead of stopping it.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <future>
#include <latch>
#include <regex>
#include <thread>

#include "database/database_manager.hpp"
#include "migration/src/migrator.hpp"
#include "core/application.hpp"
#include "shell/headless/headless_shell.hpp"
#include "database_fixtures.hpp"
#include "support/support.hpp"

namespace studio {
namespace {

namespace fs = std::filesystem;

// All members but rows come from the row with singleton_key 1; rows counts the whole table.
struct Identity {
  std::string installation_id;
  std::optional<std::string> customer_id;
  std::string created_at;
  std::string updated_at;
  std::int64_t rows = 0;
};

Identity identity_of(Connection& c) {
  Identity out;
  auto rows = c.query_rows("SELECT * FROM installation_identity WHERE singleton_key = 1",
                           [](const Statement& s) -> std::expected<Identity, std::string> {
                             return Identity{*s.get<std::string>("installation_id"),
                                             *s.get<std::optional<std::string>>("customer_id"),
                                             *s.get<std::string>("created_at"), *s.get<std::string>("updated_at")};
                           });
  EXPECT_TRUE(rows && rows->size() == 1);
  if (rows && !rows->empty()) out = rows->front();
  // Counted without the WHERE clause, so an extra row under a different key would show up as 2
  // even though the query above found just one.
  out.rows = *c.query_value<std::int64_t>("SELECT COUNT(*) FROM installation_identity");
  return out;
}

// Opens the same directory three times: the first writes the identity, the second must keep it,
// and the third, after the row was deleted, must create a different one.
TEST(DatabaseManager, IdentityRowIsWrittenOnceAndKept) {
  test_support::TempDir dir;
  Identity first;
  {
    // The inner scope closes the first database before the second opening, so the values compared
    // later must have come from the file.
    auto db = DatabaseManager::open_in(dir.path(), Migrator::migrations());
    ASSERT_TRUE(db) << db.error();
    first = identity_of(*db->connection());
  }
  EXPECT_EQ(first.rows, 1);
  // The pattern is that of a version 7 UUID: the third group starts with the version digit 7, and
  // the fourth with 8, 9, a or b, the standard variant.
  EXPECT_TRUE(std::regex_match(first.installation_id,
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_FALSE(first.customer_id);
  EXPECT_EQ(first.created_at, first.updated_at);
  EXPECT_TRUE(Timestamp::parse_stored(first.created_at));
  // The last six characters are the offset, so the stored time must be UTC written in its numeric
  // form rather than with a Z.
  EXPECT_EQ(first.created_at.substr(first.created_at.size() - 6), "+00:00");

  auto again = DatabaseManager::open_in(dir.path(), Migrator::migrations());
  ASSERT_TRUE(again) << again.error();
  auto second = identity_of(*again->connection());
  EXPECT_EQ(second.rows, 1);
  EXPECT_EQ(second.installation_id, first.installation_id);
  EXPECT_EQ(second.created_at, first.created_at);

  ASSERT_TRUE(again->connection()->execute("DELETE FROM installation_identity"));
  auto after_removal = DatabaseManager::open_in(dir.path(), Migrator::migrations());
  ASSERT_TRUE(after_removal);
  // The migrations are already recorded by now, so a new id shows that the missing row itself
  // leads to a new identity, not the creation of the file.
  EXPECT_NE(identity_of(*after_removal->connection()).installation_id, first.installation_id);
}

// The file is opened by its path: characters a URI would give a meaning to are just names.
TEST(DatabaseManager, DirectoryNamesAreTakenLiterally) {
  // Read as a URI, "?" would begin parameters, "#" a fragment, "%20" would stand for a space and
  // "file:" would be the scheme.
  for (const char* name : {"data?mode=ro", "with#hash", "per%20cent", "file:looks-like-uri", "sp ace"}) {
    SCOPED_TRACE(name);
    test_support::TempDir parent;
    auto dir = parent / name;
    auto db = DatabaseManager::open_in(dir, Migrator::migrations());
    ASSERT_TRUE(db) << db.error();
    EXPECT_TRUE(fs::is_regular_file(dir / kDatabaseFileName));
    std::vector<std::string> in_parent;
    for (const auto& e : fs::directory_iterator(parent.path())) in_parent.push_back(e.path().filename().string());
    // The parent must hold exactly the one directory. A name cut at the question mark, for
    // example, would leave "data" here instead of "data?mode=ro".
    EXPECT_EQ(in_parent, std::vector<std::string>{name});
    EXPECT_EQ(test_support::tracked_names(*db->connection()).size(), 12u);
  }
}

// Prepares three directories that fail at different stages: the directory cannot be created
// because its parent is a plain file, the file is not a database, and the database records a
// migration this program does not have.
TEST(DatabaseManager, FailuresAreReturnedNotFatal) {
  test_support::TempDir dir;
  test_support::write_file(dir / "plain-file", "not a directory");
  test_support::write_file(dir / "text" / kDatabaseFileName, "this is a text file, not a database\n");
  fs::create_directories(dir / "later");
  {
    // Builds a fully migrated database first, so the extra name in schema_migrations is the only
    // thing wrong with it. The scope drops this connection before open_in is tried.
    auto c = Connection::open(dir / "later" / kDatabaseFileName);
    ASSERT_TRUE(c && Migrator::up(**c));
    ASSERT_TRUE((*c)->execute("INSERT INTO schema_migrations VALUES ('m20991231_000001_later', 0)"));
  }
  struct Case {
    fs::path dir;
    const char* starts_with;
  };
  const Case cases[] = {
      {dir / "plain-file" / "app", "Failed to create app data directory: "},
      {dir / "text", "error returned from database: "},
      {dir / "later", "Migration file of version 'm20991231_000001_later' is missing"},
  };
  for (const auto& tc : cases) {
    auto db = DatabaseManager::open_in(tc.dir, Migrator::migrations());
    ASSERT_FALSE(db) << tc.dir;
    EXPECT_EQ(db.error().rfind(tc.starts_with, 0), 0u) << db.error();
  }
  // A failed opening must leave the user's file as it was, not replace it with a new database.
  EXPECT_EQ(test_support::read_file(dir / "text" / kDatabaseFileName), "this is a text file, not a database\n");
}

TEST(DatabaseManager, UnresolvedDataDirectoryIsAnErrorNotAStop) {
  // A shell built with nullopt has no data directory to offer, which makes create fail before any
  // file is involved.
  HeadlessShell shell(std::nullopt);
  Application app(shell);
  auto db = DatabaseManager::create(app, Migrator::migrations());
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().rfind("Failed to get app data directory: ", 0), 0u) << db.error();
}

TEST(DatabaseManager, ExistingDirectoryKeepsItsPermissions) {
  test_support::TempDir dir;
  auto app = dir / "app";
  fs::create_directories(app);
  // Owner-only access is set explicitly so that widening to the usual defaults would be noticed
  // after opening.
  fs::permissions(app, fs::perms::owner_all);
  ASSERT_TRUE(DatabaseManager::open_in(app, Migrator::migrations()));
  EXPECT_EQ(fs::status(app).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST(DatabaseManager, AbsentManagerAnswersDatabaseNotInitialized) {
  auto c = require_database(nullptr);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), "Database not initialized");
}

// The pool of one: threads take turns, each transaction whole.
TEST(DatabaseManager, ConnectionIsSharedSafelyBetweenThreads) {
  test_support::TempDir dir;
  auto db = DatabaseManager::open_in(dir.path(), Migrator::migrations());
  ASSERT_TRUE(db);
  auto c = db->connection();
  ASSERT_TRUE(c->execute("PRAGMA synchronous = OFF"));
  ASSERT_TRUE(c->execute("CREATE TABLE counter (n integer)"));
  ASSERT_TRUE(c->execute("INSERT INTO counter VALUES (0)"));
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i) {
        // The read and the write must be in one transaction. If two threads both read 5, both
        // would write 6 and one increment would be lost. Four threads of 100 rounds reach exactly
        // 400 only when each pair runs undivided.
        auto done = c->transaction([&]() -> std::expected<void, std::string> {
          auto n = c->query_value<std::int64_t>("SELECT n FROM counter");
          if (!n) return std::unexpected(n.error());
          if (auto w = c->execute("UPDATE counter SET n = ?", *n + 1); !w) return std::unexpected(w.error());
          return {};
        });
        if (!done) ++failures;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(c->query_value<std::int64_t>("SELECT n FROM counter"), 400);
}

// Instances of the program started together on one data directory, each with its own
// connection: every one gets the full schema and one identity, and none sees the file locked.
TEST(DatabaseManager, InstancesStartingTogetherAllGetTheDatabase) {
  for (int instances : {20, 200}) {
    SCOPED_TRACE(instances);
    test_support::TempDir dir;
    // Holds every thread until the last one has arrived, so that the openings overlap as much as
    // possible.
    std::latch start(instances);
    // Sized before the threads start, with one slot per thread. Each thread writes only its own
    // slot and the main thread reads them after the joins, so no lock is needed.
    std::vector<std::string> errors(instances);
    std::vector<std::thread> threads;
    for (int i = 0; i < instances; ++i)
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        auto db = DatabaseManager::open_in(dir.path(), Migrator::migrations());
        if (!db) {
          errors[i] = db.error();
          return;
        }
        auto c = db->connection();
        // Goes on competing after the opening. Setting updated_at to itself changes no value but
        // is still a write, so each instance has to obtain the write lock, and it does so after a
        // read in the same transaction.
        auto touched = c->transaction([&]() -> std::expected<void, std::string> {
          auto n = c->query_value<std::int64_t>("SELECT COUNT(*) FROM installation_identity");
          if (!n) return std::unexpected(n.error());
          auto w = c->execute("UPDATE installation_identity SET updated_at = updated_at");
          if (!w) return std::unexpected(w.error());
          return {};
        });
        if (!touched) errors[i] = touched.error();
      });
    for (auto& th : threads) th.join();
    for (int i = 0; i < instances; ++i) EXPECT_EQ(errors[i], "") << "instance " << i;
    auto c = test_support::open_database(dir / kDatabaseFileName);
    ASSERT_TRUE(c);
    EXPECT_EQ(test_support::tracked_names(*c), test_support::migration_names(Migrator::migrations()));
    EXPECT_EQ(identity_of(*c).rows, 1);
  }
}

// Another program holds the database far longer than one statement waits for it: start-up
// tries again until the lock is gone instead of going on without a database.
TEST(DatabaseManager, StartUpTriesAgainWhileAnotherProgramHoldsTheLockLongerThanAStatementWaits) {
  using namespace std::chrono_literals;
  constexpr int kStatementWaitMilliseconds = 50;
  test_support::TempDir dir;
  // A new file: the start-up has its whole schema to write, so it needs the write lock.
  auto holder = test_support::open_database(dir / kDatabaseFileName);
  ASSERT_TRUE(holder);
  // BEGIN IMMEDIATE takes SQLite's write lock at once, without waiting for a first write, so the
  // lock is held before the start-up thread exists.
  ASSERT_TRUE(holder->execute("BEGIN IMMEDIATE"));

  // Signals that the thread is really running. Without it, a slow thread start could use up the
  // sleep below, and the start-up might not have met the lock at all.
  std::promise<void> calling;
  auto start = std::async(std::launch::async, [&] {
    calling.set_value();
    return DatabaseManager::open_in(dir.path(), Migrator::migrations(), kStatementWaitMilliseconds);
  });
  ASSERT_EQ(calling.get_future().wait_for(30s), std::future_status::ready) << "the start-up thread did not begin";
  // Twenty times a statement's wait: a start-up that gave up after its first try has answered.
  std::this_thread::sleep_for(20 * std::chrono::milliseconds(kStatementWaitMilliseconds));
  // A wait of zero only polls. The result is noted while the lock is still held but checked
  // further down, once start.get() has supplied the db whose error goes into the message.
  const bool answered_while_locked = start.wait_for(0ms) == std::future_status::ready;
  ASSERT_TRUE(holder->execute("COMMIT"));
  ASSERT_EQ(start.wait_for(30s), std::future_status::ready) << "the start-up did not end once the lock was gone";
  auto db = start.get();
  EXPECT_FALSE(answered_while_locked) << "the start-up answered while the lock was held: "
                                       << (db ? std::string("started") : db.error());
  ASSERT_TRUE(db) << db.error();
  EXPECT_EQ(test_support::tracked_names(*db->connection()), test_support::migration_names(Migrator::migrations()));
  EXPECT_EQ(identity_of(*db->connection()).rows, 1);
}

// A single trailing semicolon is accepted, but a second statement in the same text makes the call
// fail, and the table must still be there. The text bound to the placeholder is stored character
// for character, quotes and all.
TEST(Connection, OneStatementPerTextAndValuesOnlyAsParameters) {
  test_support::TempDir dir;
  auto c = test_support::open_database(dir / "one.db");
  ASSERT_TRUE(c->execute("CREATE TABLE t (v text);"));
  EXPECT_FALSE(c->execute("INSERT INTO t VALUES ('a'); DROP TABLE t"));
  EXPECT_EQ(c->query_value<std::int64_t>("SELECT COUNT(*) FROM sqlite_master WHERE name = 't'"), 1);
  const std::string hostile = "x'); DROP TABLE t; --";
  ASSERT_TRUE(c->execute("INSERT INTO t VALUES (?)", hostile));
  EXPECT_EQ(c->query_value<std::string>("SELECT v FROM t"), hostile);
}

// A transaction inside another one can fail on its own: its changes are undone, and the outer one
// decides separately whether to commit.
TEST(Connection, FailedTransactionBodyIsRolledBackAndNestedOnesAreSavepoints) {
  test_support::TempDir dir;
  auto c = test_support::open_database(dir / "tx.db");
  ASSERT_TRUE(c->execute("CREATE TABLE t (v integer)"));
  auto outer = c->transaction([&]() -> std::expected<void, std::string> {
    if (auto r = c->execute("INSERT INTO t VALUES (1)"); !r) return std::unexpected(r.error());
    auto inner = c->transaction([&]() -> std::expected<void, std::string> {
      (void)c->execute("INSERT INTO t VALUES (2)");
      // Returning an error is what undoes the insert of 2. The outer body goes on to return
      // success, so the row 1 is committed and group_concat gives "1".
      return std::unexpected(std::string("inner fails"));
    });
    EXPECT_FALSE(inner);
    return {};
  });
  ASSERT_TRUE(outer) << outer.error();
  EXPECT_EQ(c->query_value<std::string>("SELECT group_concat(v) FROM t"), std::string("1"));
  EXPECT_FALSE(c->in_transaction());

  auto failed = c->transaction([&]() -> std::expected<int, std::string> {
    (void)c->execute("INSERT INTO t VALUES (3)");
    return std::unexpected(std::string("no"));
  });
  EXPECT_FALSE(failed);
  // Still 1 because the insert of 3 was rolled back together with its failed outermost
  // transaction.
  EXPECT_EQ(c->query_value<std::int64_t>("SELECT COUNT(*) FROM t"), 1);
}

}  // namespace
}  // namespace studio
