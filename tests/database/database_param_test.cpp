// The database as a command parameter: the body runs only with a connection, and a bad
// payload is still reported before the missing database.
#include <gtest/gtest.h>

#include <future>

#include "core/application.hpp"
#include "core/command_table.hpp"
#include "database/database_param.hpp"
#include "migration/src/migrator.hpp"
#include "shell/headless/headless_shell.hpp"
#include "support/bounded_wait.hpp"
#include "support/support.hpp"

namespace studio {
namespace {

// Registers two commands that take the database as a parameter and checks their replies before and
// after a DatabaseManager is put into the app state. The constructor registers them while there is
// no database, so the connection has to be found at each call. The helper call() dispatches by
// name and turns the callback's reply into a return value. Bodies that run leave their mark in
// runs_ and kept_, and since every test gets a new fixture, both start out empty.
class DatabaseParamTest : public ::testing::Test {
 protected:
  DatabaseParamTest() : shell_(std::nullopt), app_(shell_) {
    app_.commands().sync("count_rows", [this](Connection& c, std::string) -> std::expected<std::int64_t, std::string> {
      ++runs_;
      return c.query_value<std::int64_t>("SELECT COUNT(*) FROM robot");
    }, database(), arg<std::string>("nickname"));
    app_.commands().sync("keeps_connection", [this](std::shared_ptr<Connection> c) {
      ++runs_;
      kept_ = std::move(c);
    }, shared_database());
  }

  CommandResult call(const std::string& name, const std::string& args) {
    auto done = test_support::shared_promise<CommandResult>();
    auto reply = done->get_future();
    // The callback shares ownership of the promise, so a reply that comes after the bounded wait
    // has given up still has a live promise to set.
    EXPECT_TRUE(dispatch_command(app_, name, *parse_json(args), [done](CommandResult r) { done->set_value(std::move(r)); }));
    return test_support::get_within(reply, test_support::kWaitBound, "the reply to " + name)
        .value_or(CommandResult(std::unexpected(std::string("no reply"))));
  }

  HeadlessShell shell_;
  Application app_;
  int runs_ = 0;
  std::shared_ptr<Connection> kept_;
};

TEST_F(DatabaseParamTest, WithoutADatabaseTheBodyNeverRuns) {
  EXPECT_EQ(call("count_rows", R"({"nickname":"arm"})"), CommandResult(std::unexpected(std::string("Database not initialized"))));
  EXPECT_EQ(call("keeps_connection", "{}"), CommandResult(std::unexpected(std::string("Database not initialized"))));
  // The payload is checked first, as when each command unwrapped the database itself.
  auto bad = call("count_rows", "{}");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("missing required key nickname"), std::string::npos) << bad.error();
  EXPECT_EQ(runs_, 0);
}

TEST_F(DatabaseParamTest, TheBodyGetsTheRegisteredConnection) {
  test_support::TempDir dir;
  auto manager = DatabaseManager::open_in(dir.path(), Migrator::migrations());
  ASSERT_TRUE(manager) << manager.error();
  ASSERT_TRUE(Migrator::up(*manager->connection()));
  // The state holds a copy of the manager, so the comparison of kept_ below also requires that the
  // copy hands out the same connection as the original.
  app_.states().manage(std::make_shared<DatabaseManager>(*manager));
  auto counted = call("count_rows", R"({"nickname":"arm"})");
  ASSERT_TRUE(counted) << counted.error();
  EXPECT_EQ(to_json_text(*counted), "0");
  call("keeps_connection", "{}");
  EXPECT_EQ(kept_, manager->connection());
  EXPECT_EQ(runs_, 2);
}

}  // namespace
}  // namespace studio
