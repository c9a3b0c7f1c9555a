// The commands end to end: the developer tool runs the real start-up and dispatcher with a
// temporary HOME and data directory, one command per run.
#include <gtest/gtest.h>

#include <future>

#include "common/json.hpp"
#include "database/database_manager.hpp"
#include "migration/src/migrator.hpp"
#include "core/application.hpp"
#include "main/command_registry.hpp"
#include "core/command_table.hpp"
#include "shell/headless/headless_shell.hpp"
#include "support/bounded_wait.hpp"
#include "support/support.hpp"

namespace studio {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;

// gtest builds a new fixture for each test, so each test starts with its own empty home_. Within a
// test, every invoke is a separate process: what one command leaves for the next must be on disk,
// in the data directory or under HOME.
class RobotCommands : public ::testing::Test {
 protected:
  // value is the parsed standard output, or null when it was not JSON; text keeps the raw output
  // for failure messages.
  struct Reply {
    int exit_code;
    Json value;
    std::string text;
  };

  // Passing data replaces the default data directory under home_, which lets a test point the tool
  // at a place where no database can be opened.
  Reply invoke(const std::string& command, const std::string& args = "{}", std::optional<fs::path> data = {}) {
    // HOME moves the robot file cache into the temporary directory, and the two blank variables
    // keep settings of the calling shell from steering the run.
    auto out = test_support::run_process(
        {test_support::studio_invoke_path(), "--data-dir", (data ? *data : home_ / "data").string(), command, args},
        {"HOME=" + home_.path().string(), "TANDRELL_APP_MODE=", "TANDRELL_PROJECT_ROOT="});
    auto parsed = parse_json(out.out);
    EXPECT_TRUE(parsed) << command << ": " << out.out << out.err;
    return {out.exit_code, parsed ? *parsed : Json(), out.out};
  }
  // The exit code check does not stop the test, so the caller receives the value even after a
  // failure.
  Json ok(const std::string& command, const std::string& args = "{}") {
    auto r = invoke(command, args);
    EXPECT_EQ(r.exit_code, 0) << command << " " << args << " -> " << r.text;
    return r.value;
  }
  // A failing command prints its message as a JSON string on standard output and exits with 1.
  // Output of another shape is returned raw, so the comparison in the test shows what came
  // instead.
  std::string error(const std::string& command, const std::string& args = "{}") {
    auto r = invoke(command, args);
    EXPECT_EQ(r.exit_code, 1) << command << " " << args << " -> " << r.text;
    return r.value.is_string() ? r.value.get<std::string>() : r.text;
  }
  // Tests write files here by hand, so this path must match the one the tool derives from HOME.
  fs::path cache() const { return home_.path() / ".cache" / "huggingface" / "lerobot"; }

  test_support::TempDir home_;
};

TEST_F(RobotCommands, TemplatesUpsertByTypeThenName) {
  EXPECT_EQ(ok("get_all_robots").dump(), "[]");
  auto a = ok("upsert_robot_template", R"({"robotType":" so101 ","robotName":"SO-101"})");
  EXPECT_EQ(a["robot_type"], "so101");
  EXPECT_EQ(a["name"], "SO-101");
  // A matching type is enough to find the row, whatever the name says; the next call has an
  // unknown type and finds the same row by name.
  EXPECT_EQ(ok("upsert_robot_template", R"({"robotType":"so101","robotName":"else"})")["id"], a["id"]);
  EXPECT_EQ(ok("upsert_robot_template", R"({"robotType":"koch","robotName":"SO-101"})")["id"], a["id"]);
  // Snake-case keys are not the arguments: both count as absent and a blank template is added.
  auto blank = ok("upsert_robot_template", R"({"robot_type":"so101","robot_name":"SO-101"})");
  EXPECT_NE(blank["id"], a["id"]);
  EXPECT_TRUE(blank["robot_type"].is_null() && blank["name"].is_null());
  EXPECT_EQ(ok("get_all_robots").size(), 2u);
  // Comparing the whole row also proves that the two matching upserts left its type and name as
  // first stored.
  EXPECT_EQ(ok("get_robot_by_id", "{\"id\":" + a["id"].dump() + "}"), a);
  // An unknown id is a successful null, whereas a missing id key is an error.
  EXPECT_TRUE(ok("get_robot_by_id", R"({"id":"nope"})").is_null());
  EXPECT_EQ(error("get_robot_by_id"),
            "invalid args `id` for command `get_robot_by_id`: command get_robot_by_id missing required key id");
}

TEST_F(RobotCommands, OwnedRobotsAddListRenameWithTheirFilesAndDelete) {
  auto robot_id = ok("upsert_robot_template", R"({"robotType":"so101"})")["id"].get<std::string>();
  auto added = ok("add_owned_robot", R"({"request":{"robot_id":")" + robot_id + R"(","nickname":"alpha"}})");
  const std::string id = added["id"];
  // Pins the number of fields in the reply, so adding or dropping one fails here.
  EXPECT_EQ(added.size(), 9u);
  // The uniqueness of nicknames is enforced by the database, and its message reaches the caller
  // unchanged.
  EXPECT_EQ(error("add_owned_robot", R"({"request":{"robot_id":")" + robot_id + R"(","nickname":"alpha"}})"),
            "error returned from database: (code: 2067) UNIQUE constraint failed: owned_robot.nickname");
  // A request may also be an array with the fields in order. Three elements are refused here
  // because the struct has two; the two-element form further down is accepted.
  EXPECT_EQ(error("add_owned_robot", R"({"request":["x","y","z"]})"),
            "invalid args `request` for command `add_owned_robot`: invalid length 3, expected struct "
            "AddOwnedRobotRequest with 2 elements");
  EXPECT_EQ(error("add_owned_robot", R"({"request":{"robot_id":")" + robot_id + R"(","nickname":"a/b"}})"),
            "Invalid nickname: path separators and null bytes are not allowed");
  // A null nickname is allowed. This second robot has no files and is the one left after the
  // deletion at the end.
  ok("add_owned_robot", R"({"request":[")" + robot_id + R"(",null]})");

  auto listed = ok("get_owned_robots");
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["id"], id);
  EXPECT_EQ(listed[0]["robot"]["id"], robot_id);
  EXPECT_EQ(ok("get_owned_robot_by_nickname", R"({"nickname":"alpha"})")["id"], id);
  // Lookup compares the nickname exactly, trailing blank included, while the rename below trims
  // its input.
  EXPECT_TRUE(ok("get_owned_robot_by_nickname", R"({"nickname":"alpha "})").is_null());

  // The nickname appears on disk in two ways: as a directory name and as the stem of a calibration
  // file. The rename has to carry both along with the row.
  write_file(cache() / "alpha" / "remote_config.json", "{}");
  write_file(cache() / "calibration" / "robots" / "so101" / "alpha.json", "{}");
  auto renamed = ok("update_owned_robot_nickname", R"({"request":{"id":")" + id + R"(","nickname":"  beta "}})");
  EXPECT_EQ(renamed["nickname"], "beta");
  // The two timestamps come from separate runs, so their resolution must be finer than the gap
  // between those runs.
  EXPECT_NE(renamed["updated_at"], added["updated_at"]);
  EXPECT_EQ(renamed["last_active_date"], added["last_active_date"]);
  EXPECT_TRUE(fs::exists(cache() / "beta" / "remote_config.json"));
  EXPECT_TRUE(fs::exists(cache() / "calibration" / "robots" / "so101" / "beta.json"));
  EXPECT_FALSE(fs::exists(cache() / "alpha"));

  // Both the id and the nickname are bad here, and the id is reported: the robot is looked up
  // before the nickname is checked.
  EXPECT_EQ(error("update_owned_robot_nickname", R"({"request":{"id":"nope","nickname":" "}})"),
            "Owned robot not found for id nope");
  EXPECT_EQ(error("update_owned_robot_nickname", R"({"request":{"id":")" + id + R"(","nickname":" "}})"),
            "Nickname cannot be empty");
  // Even an empty directory blocks the rename. The row must then still say beta, so that the
  // database and the files keep agreeing.
  fs::create_directories(cache() / "gamma");
  EXPECT_EQ(error("update_owned_robot_nickname", R"({"request":{"id":")" + id + R"(","nickname":"gamma"}})"),
            "Cannot rename robot cache from 'beta' to 'gamma': destination already exists");
  EXPECT_EQ(ok("get_owned_robot_by_id", "{\"id\":\"" + id + "\"}")["nickname"], "beta");

  EXPECT_TRUE(ok("delete_owned_robot", "{\"id\":\"" + id + "\"}").is_null());
  // Deleting an unknown id succeeds just like deleting a known one.
  EXPECT_TRUE(ok("delete_owned_robot", R"({"id":"nope"})").is_null());
  EXPECT_EQ(ok("get_owned_robots").size(), 1u);
  // Deleting the robot removes its row and leaves its files in place.
  EXPECT_TRUE(fs::exists(cache() / "beta" / "remote_config.json"));
}

TEST_F(RobotCommands, CommandLogRowsArePagedAndFiltered) {
  auto robot_id = ok("upsert_robot_template", R"({"robotType":"so101"})")["id"].get<std::string>();
  // Builds one row per day from 1 to 5 May. Even rows are running, odd ones success, and row-0
  // alone is linked to a robot. Doubled braces are literal braces to fmt.
  for (int i = 0; i < 5; ++i) {
    auto row = ok("add_command_log", fmt::format(R"({{"commandLog":{{"id":"row-{}","command":"run {}","status":"{}",
        "started_at":"2025-05-0{}T10:00:00+02:00","robot_id":{}}}}})",
                                                 i, i, i % 2 ? "success" : "running", i + 1,
                                                 i == 0 ? Json(robot_id).dump() : "null"));
    // Times are returned in UTC: 10:00 at +02:00 becomes 08:00Z.
    EXPECT_EQ(row["started_at"], fmt::format("2025-05-0{}T08:00:00Z", i + 1));
  }
  EXPECT_EQ(error("add_command_log", R"({"commandLog":{"id":"x","command":"c","status":"s"}})"),
            "invalid args `commandLog` for command `add_command_log`: missing field `started_at`");

  // Rows come newest first, so pages of two hold 4 and 3, then 2 and 1, then 0. Five rows
  // therefore make three pages, and page 2 has a neighbour on both sides.
  auto page = ok("get_command_logs_paginated", R"({"filters":{},"pagination":{"page":2,"page_size":2}})");
  EXPECT_EQ(page["total"], 5);
  EXPECT_EQ(page["total_pages"], 3);
  EXPECT_EQ(page["has_next"], true);
  EXPECT_EQ(page["has_previous"], true);
  ASSERT_EQ(page["data"].size(), 2u);
  EXPECT_EQ(page["data"][0]["id"], "row-2");
  EXPECT_EQ(page["data"][1]["id"], "row-1");

  // The running rows are 0, 2 and 4. The bound equals the start of row-2 exactly, so its presence
  // shows that started_before is inclusive; row-4 starts two days later and drops out.
  auto filtered = ok("get_command_logs_paginated",
                     R"({"filters":{"status":"running","started_before":"2025-05-03T08:00:00Z"},"pagination":{}})");
  ASSERT_EQ(filtered["data"].size(), 2u);
  EXPECT_EQ(filtered["data"][0]["id"], "row-2");
  EXPECT_EQ(filtered["data"][1]["id"], "row-0");
  EXPECT_EQ(filtered["data"][1]["robot"]["id"], robot_id);
  EXPECT_TRUE(filtered["data"][0]["robot"].is_null());
  // Filters and pagination also accept the array form. The fourth filter finds the command "run 4"
  // despite the different case.
  EXPECT_EQ(ok("get_command_logs_paginated",
               R"({"filters":[null,null,null,"RUN 4",null,null,null,null],"pagination":[1,20]})")["total"],
            1);

  // The check covers the prefix alone, leaving the wording of the date parser's own message free
  // to change.
  EXPECT_EQ(error("get_command_logs_paginated", R"({"filters":{"started_after":"yesterday"},"pagination":{}})")
                .rfind("invalid args `filters` for command `get_command_logs_paginated`: ", 0),
            0u);
  EXPECT_EQ(error("get_command_logs_paginated", R"({"filters":{}})"),
            "invalid args `pagination` for command `get_command_logs_paginated`: command get_command_logs_paginated "
            "missing required key pagination");

  // The update takes a full row, so the test sends back what the read returned with one field
  // changed. With an unknown id the same row is an error rather than an insert.
  auto edited = ok("get_command_log", R"({"id":"row-1"})");
  edited["status"] = "edited";
  EXPECT_EQ(ok("update_command_log", Json{{"commandLog", edited}}.dump())["status"], "edited");
  edited["id"] = "missing";
  EXPECT_EQ(error("update_command_log", Json{{"commandLog", edited}}.dump()), "None of the records are updated");
  EXPECT_EQ(ok("delete_command_log", R"({"id":"row-1"})"), true);
  EXPECT_TRUE(ok("get_command_log", R"({"id":"row-1"})").is_null());
  EXPECT_EQ(ok("delete_all_command_logs"), true);
  EXPECT_EQ(ok("get_command_logs_paginated", R"({"filters":{},"pagination":{}})")["total"], 0);
}

TEST_F(RobotCommands, WithoutADatabaseEveryCommandSaysSo) {
  // A regular file cannot have children, so creating the data directory below it fails whatever
  // permissions the test runs with.
  write_file(home_ / "not-a-dir", "x");
  // The arguments are well formed, so an argument error cannot hide the database message. Reads
  // and writes are both covered.
  const std::pair<const char*, const char*> commands[] = {
      {"get_command_log", R"({"id":"x"})"},
      {"get_command_logs_paginated", R"({"filters":{},"pagination":{}})"},
      {"delete_all_command_logs", "{}"},
      {"get_all_robots", "{}"},
      {"upsert_robot_template", "{}"},
      {"get_owned_robots", "{}"},
      {"update_owned_robot_nickname", R"({"request":{"id":"x","nickname":"y"}})"},
  };
  for (const auto& [name, args] : commands) {
    auto r = invoke(name, args, home_ / "not-a-dir" / "data");
    EXPECT_EQ(r.exit_code, 1) << name;
    EXPECT_EQ(r.value, "Database not initialized") << name;
  }
}

// Runs inside one process, unlike the tests above, because separate runs of the tool would not put
// simultaneous load on one DatabaseManager.
TEST(RobotCommandsConcurrency, HundredConcurrentCommandsOnTheDatabaseAllSucceed) {
  test_support::TempDir dir;
  test_support::ScopedEnv home("HOME", dir.path().string());
  HeadlessShell shell(dir.path());
  Application app(shell);
  register_all_commands(app.commands());
  // Commands and database are set up by hand here, and both must be in place before the first
  // dispatch.
  app.states().manage(std::make_shared<DatabaseManager>(DatabaseManager::open_in(dir / "data", Migrator::migrations()).value()));

  // The vector gets its full size now and never grows, so callbacks can fill their own elements
  // while others are still being dispatched.
  std::vector<std::promise<CommandResult>> replies(100);
  std::vector<std::future<CommandResult>> answered;
  for (auto& r : replies) answered.push_back(r.get_future());
  for (int i = 0; i < 100; ++i) {
    std::string name;
    Json args;
    // The remainder splits the hundred calls into 25 of each kind, two writing and two reading.
    // Building types and ids from i keeps them distinct, so no insert can fail as a duplicate.
    switch (i % 4) {
      case 0:
        name = "upsert_robot_template";
        args = {{"robotType", "type-" + std::to_string(i)}};
        break;
      case 1:
        name = "add_command_log";
        args = {{"commandLog",
                 {{"id", "row-" + std::to_string(i)}, {"command", "c"}, {"status", "running"},
                  {"started_at", "2025-01-01T00:00:00Z"}}}};
        break;
      case 2:
        name = "get_command_logs_paginated";
        args = {{"filters", Json::object()}, {"pagination", Json::object()}};
        break;
      default:
        name = "get_owned_robots";
        args = Json::object();
    }
    // i is captured by value because the loop moves on before the reply may arrive.
    ASSERT_TRUE(dispatch_command(app, name, args, [&replies, i](CommandResult r) { replies[i].set_value(std::move(r)); }));
  }
  for (int i = 0; i < 100; ++i) {
    // The bounded wait turns a lost reply into a failure with its index instead of a hang.
    ASSERT_EQ(answered[i].wait_for(std::chrono::seconds(30)), std::future_status::ready) << i;
    auto r = answered[i].get();
    EXPECT_TRUE(r) << i << ": " << r.error();
  }
  // The callback shares ownership of the promise, so a reply arriving after the wait has given up
  // still has somewhere to go.
  auto count = std::make_shared<std::promise<CommandResult>>();
  auto counted = count->get_future();
  dispatch_command(app, "get_command_logs_paginated", Json{{"filters", Json::object()}, {"pagination", Json::object()}},
                   [count](CommandResult r) { count->set_value(std::move(r)); });
  auto total = test_support::get_within(counted, test_support::kWaitBound, "the count of command logs");
  // The outer level tells whether a reply came in time, the inner one whether the command
  // succeeded.
  ASSERT_TRUE(total && *total) << (total ? total->error() : "no reply");
  // Log rows were added for i = 1, 5, up to 97, which makes 25. The total counts matches beyond
  // the returned page, so the page size does not matter.
  EXPECT_EQ((**total)["total"], 25);
}

}  // namespace
}  // namespace studio
