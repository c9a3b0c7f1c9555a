// The four records: JSON in both directions, row mapping by column name, joined reads.
#include <gtest/gtest.h>

#include "database/record_mapping.hpp"
#include "database_fixtures.hpp"
#include "modules/ai_model/models/ai_model.hpp"
#include "modules/log/models/command_log.hpp"
#include "modules/robot/models/owned_robot.hpp"
#include "modules/robot/models/robot.hpp"
#include "support/support.hpp"

namespace studio {
namespace {

// Returns the keys in the order the object iterates them. The tests compare this list with vectors
// such as id, command, description, which are not alphabetical, so they check field order as well
// as field names. They rest on Json keeping insertion order; a sorted object type would fail them.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : object.items()) keys.push_back(k);
  return keys;
}

// Gives each TEST_F its own temporary directory and a database migrated to the latest schema, so
// rows from one test never reach another. c_ is declared after dir_ and is therefore destroyed
// first, which releases this handle on the file before the directory object goes.
class Records : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, which is why the tests use *c_
  // without checking it again.
  void SetUp() override {
    c_ = test_support::open_database(dir_ / "records.db");
    ASSERT_TRUE(c_);
    ASSERT_TRUE(Migrator::up(*c_));
  }
  test_support::TempDir dir_;
  std::shared_ptr<Connection> c_;
};

// Each case passes through parse_json, which must succeed, and then read_json. The expected
// messages therefore come from mapping values to fields and never from JSON syntax. The duplicate
// `status` case also needs the parser to let both members through to the mapping step.
TEST(RecordJson, CommandLogReading) {
  // The braces are left out so that a case can append further members before closing the object.
  const std::string minimal = R"("id":"c1","command":"run","status":"running","started_at":"2025-07-15T10:20:30Z")";
  struct Case {
    std::string json;
    const char* error;  // nullptr: read
  };
  // The numbers sit just past a limit: 4294967295 is 2^32 - 1, above the i32 maximum of
  // 2147483647, and 9223372036854775808 is one more than the i64 maximum. An array is read by
  // position, with started_at at index 10, and must have exactly 15 elements. An unknown member is
  // ignored, while a missing required one is an error.
  const Case cases[] = {
      {"{" + minimal + "}", nullptr},
      {"{" + minimal + R"(,"not_a_column":[1,2],"exit_code":-1})", nullptr},
      {R"({"id":"c1","command":"run","status":"running"})", "missing field `started_at`"},
      {"{" + minimal + R"(,"status":"success"})", "duplicate field `status`"},
      {"{" + minimal + R"(,"exit_code":4294967295})", "invalid value: integer `4294967295`, expected i32"},
      {"{" + minimal + R"(,"exit_code":1.0})", "invalid type: floating point `1.0`, expected i32"},
      {"{" + minimal + R"(,"execution_time_ms":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"{" + minimal + R"(,"execution_time_ms":"5"})", R"(invalid type: string "5", expected i64)"},
      {R"({"id":"c1","command":7,"status":"running","started_at":"2025-07-15T10:20:30Z"})",
       "invalid type: integer `7`, expected a string"},
      {R"({"id":"c1","command":"run","status":null,"started_at":"2025-07-15T10:20:30Z"})",
       "invalid type: null, expected a string"},
      {R"({"id":"c1","command":"run","status":"running","started_at":"2025-07-15T10:20:30"})",
       "premature end of input"},
      {R"(["c1","run",null,"running",null,null,null,null,null,null,"2025-07-15T10:20:30Z",null,null,null,null])",
       nullptr},
      {R"(["c1","run",null,"running",null,null,null,null,null,null,"2025-07-15T10:20:30Z",null,null,null])",
       "invalid length 14, expected struct Model with 15 elements"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.json);
    auto parsed = parse_json(tc.json);
    ASSERT_TRUE(parsed);
    auto read = read_json<command_log::Model>(*parsed);
    // Messages are compared whole, so a change of wording fails here. All the readable cases
    // describe the same record, so one set of expectations covers both the object and the array
    // form.
    if (tc.error) {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error(), tc.error);
    } else {
      ASSERT_TRUE(read) << read.error();
      EXPECT_EQ(read->id, "c1");
      EXPECT_EQ(read->started_at.json_text(), "2025-07-15T10:20:30Z");
      EXPECT_FALSE(read->description);
      EXPECT_FALSE(read->completed_at);
    }
  }
}

TEST(RecordJson, AiModelReadingAndWriting) {
  auto minimal = read_json<ai_model::Model>(*parse_json(R"({"id":"a","name":"act","model_path":"/m"})"));
  ASSERT_TRUE(minimal) << minimal.error();
  // Optional fields absent from the input are written as explicit nulls, not left out. Comparing
  // text instead of Json values also fixes the order of the keys.
  EXPECT_EQ(to_json_text(write_json(*minimal)),
            R"({"id":"a","name":"act","model_path":"/m","model_path_relative":null,"latest_checkpoint":null,)"
            R"("created_at":null,"updated_at":null,"deleted_at":null})");
  EXPECT_EQ(read_json<ai_model::Model>(*parse_json(R"({"id":"a","name":"act"})")).error(),
            "missing field `model_path`");
  // 9223372036854775807 is the largest i64. Passing through a double on the way would round it up
  // to 2^63, so this shows that the integer is kept exact.
  auto array = read_json<ai_model::Model>(*parse_json(R"(["a","act","/m","m",9223372036854775807,null,null,null])"));
  ASSERT_TRUE(array) << array.error();
  EXPECT_EQ(array->latest_checkpoint, INT64_MAX);
}

TEST(RecordJson, NewRecordsAsTheFrontendSeesThem) {
  auto log = write_json(command_log::new_record());
  // The list has 15 names and no profile_id, although the command_log table has such a column.
  EXPECT_EQ(keys_of(log), (std::vector<std::string>{"id", "command", "description", "status", "exit_code", "output",
                                                    "error_message", "robot_id", "owned_robot_id", "execution_time_ms",
                                                    "started_at", "completed_at", "created_at", "updated_at",
                                                    "deleted_at"}));
  EXPECT_EQ(log["status"], "running");
  EXPECT_EQ(log["command"], "");
  EXPECT_TRUE(log["completed_at"].is_null());
  EXPECT_TRUE(log["execution_time_ms"].is_null());
  EXPECT_EQ(log["started_at"].get<std::string>().back(), 'Z');

  auto robot = write_json(robot::new_record());
  EXPECT_EQ(keys_of(robot), (std::vector<std::string>{"id", "name", "long_name", "description", "short_description",
                                                      "image", "robot_type", "github_url", "created_at", "updated_at",
                                                      "deleted_at"}));

  auto owned = write_json(owned_robot::new_record("r1"));
  EXPECT_EQ(keys_of(owned), (std::vector<std::string>{"id", "robot_id", "nickname", "registration_date",
                                                      "confirmation_date", "last_active_date", "created_at",
                                                      "updated_at", "deleted_at"}));
  EXPECT_TRUE(owned["nickname"].is_null());
  // The dates are compared as text with registration_date, so new_record has to fill them from one
  // clock reading. Separate readings could fall on different ticks.
  for (const char* k : {"confirmation_date", "last_active_date", "created_at", "updated_at"})
    EXPECT_EQ(owned[k], owned["registration_date"]) << k;
}

// Each record is inserted, selected again and compared as JSON text, which covers every field that
// write_json emits without listing them here.
TEST_F(Records, InsertedRecordsReadBackByColumnName) {
  auto robot = robot::new_record();
  robot.name = "Arm";
  ASSERT_TRUE(insert_record(*c_, robot));
  // Columns in another order than the record's: each field finds its own.
  auto read = query_records<robot::Model>(*c_, "SELECT deleted_at, robot_type, * FROM robot");
  // The * repeats deleted_at and robot_type, so both names occur twice in the row. The copies hold
  // the same value, so it does not matter which one the lookup finds.
  ASSERT_TRUE(read) << read.error();
  ASSERT_EQ(read->size(), 1u);
  EXPECT_EQ(to_json_text(write_json(read->at(0))), to_json_text(write_json(robot)));
  EXPECT_FALSE(read->at(0).long_name);

  auto log = command_log::new_record();
  log.command = "teleoperate";
  log.exit_code = -1;
  log.execution_time_ms = INT64_MIN;
  // command_log.robot_id is a foreign key to robot.id, so the robot has to be inserted before this
  // log.
  log.robot_id = robot.id;
  ASSERT_TRUE(insert_record(*c_, log));
  auto back = query_record<command_log::Model>(*c_, "SELECT * FROM command_log WHERE id = ?", log.id);
  // The result has two layers: the outer one is empty when the query fails, the inner one when no
  // row matches.
  ASSERT_TRUE(back && *back);
  EXPECT_EQ(to_json_text(write_json(**back)), to_json_text(write_json(log)));
  // The record has no profile_id field, so the insert leaves that column NULL. The query needs no
  // WHERE because the table holds a single row.
  EXPECT_EQ(c_->query_value<std::optional<std::string>>("SELECT profile_id FROM command_log"), std::nullopt);
  EXPECT_EQ(c_->query_value<std::string>("SELECT started_at FROM command_log"), log.started_at.database_text());

  auto model = ai_model::new_record("act", "/models/act", std::nullopt, 7);
  ASSERT_TRUE(insert_record(*c_, model));
  auto models = query_records<ai_model::Model>(*c_, "SELECT * FROM ai_model");
  ASSERT_TRUE(models);
  EXPECT_EQ(to_json_text(write_json(models->at(0))), to_json_text(write_json(model)));
}

// Each round empties the table, inserts one good row, spoils one column and expects the whole
// query to fail with that column's name in the message.
TEST_F(Records, UnreadableColumnFailsTheQueryNamingIt) {
  // A copy of the table without its constraints holds what the real one would refuse.
  ASSERT_TRUE(c_->execute("CREATE TEMP TABLE loose AS SELECT * FROM command_log WHERE 0"));
  struct Case {
    const char* change;  // applied to one good row
    const char* select;
    const char* column;
  };
  // The last case spoils nothing: SELECT 1 is a harmless stand-by statement, and the failure comes
  // from leaving command out of the select list. X'00' is a blob where text is expected.
  const Case cases[] = {
      {"UPDATE loose SET started_at = NULL", "SELECT * FROM loose", "started_at"},
      {"UPDATE loose SET started_at = 'noon'", "SELECT * FROM loose", "started_at"},
      {"UPDATE loose SET exit_code = 4294967295", "SELECT * FROM loose", "exit_code"},
      {"UPDATE loose SET command = X'00'", "SELECT * FROM loose", "command"},
      {"UPDATE loose SET status = NULL", "SELECT * FROM loose", "status"},
      {"SELECT 1", "SELECT id, status, started_at FROM loose", "command"},
  };
  auto good = command_log::new_record();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.change);
    ASSERT_TRUE(c_->execute("DELETE FROM loose"));
    ASSERT_TRUE(c_->execute("INSERT INTO loose (id, command, status, started_at) VALUES (?, 'x', 'running', ?)",
                            good.id, good.started_at));
    // Reading the row before the change proves that the failure below comes from the change and
    // not from the row itself.
    ASSERT_TRUE(query_records<command_log::Model>(*c_, "SELECT * FROM loose"));
    ASSERT_TRUE(c_->execute(tc.change));
    auto read = query_records<command_log::Model>(*c_, tc.select);
    ASSERT_FALSE(read);
    EXPECT_NE(read.error().find(tc.column), std::string::npos) << read.error();
  }
}

TEST_F(Records, UpdateWritesOnlyTheNamedColumns) {
  auto log = command_log::new_record();
  log.command = "record";
  log.output = "kept";
  ASSERT_TRUE(insert_record(*c_, log));
  // Three fields change in memory but only two are named in the update, so output must still read
  // "kept" afterwards.
  log.status = "success";
  log.exit_code = 0;
  log.output = "not written";
  auto changed = update_record(*c_, log, {"status", "exit_code"});
  ASSERT_TRUE(changed) << changed.error();
  EXPECT_EQ(*changed, 1u);
  auto row = query_record<command_log::Model>(*c_, "SELECT * FROM command_log");
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->status, "success");
  EXPECT_EQ((*row)->exit_code, 0);
  EXPECT_EQ((*row)->output, "kept");

  // An id that matches no row is a successful update of 0 rows, whereas an unknown column name is
  // an error. Callers have to look at the count to notice a missing record.
  log.id = "missing";
  EXPECT_EQ(update_record(*c_, log, {"status"}), 0u);
  EXPECT_FALSE(update_record(*c_, log, {"no_such_column"}));
}

TEST_F(Records, OwnedRobotWithItsTemplate) {
  auto live = robot::new_record();
  auto soft_deleted = robot::new_record();
  // The join must not filter on the template's deleted_at: an owned robot keeps showing its
  // template after a soft delete.
  soft_deleted.deleted_at = Timestamp::now();
  ASSERT_TRUE(insert_record(*c_, live));
  ASSERT_TRUE(insert_record(*c_, soft_deleted));
  auto a = owned_robot::new_record(live.id);
  a.nickname = "a";
  auto b = owned_robot::new_record(soft_deleted.id);
  b.nickname = "b";
  ASSERT_TRUE(insert_record(*c_, a));
  ASSERT_TRUE(insert_record(*c_, b));
  // A template that is gone: only possible with enforcement off.
  ASSERT_TRUE(c_->execute("PRAGMA foreign_keys = OFF"));
  auto orphan = owned_robot::new_record("no-such-template");
  orphan.nickname = "c";
  ASSERT_TRUE(insert_record(*c_, orphan));
  ASSERT_TRUE(c_->execute("PRAGMA foreign_keys = ON"));

  // The nicknames a, b and c exist to fix the row order: live template, soft-deleted template, no
  // template. The third row must stay in the result with an empty robot, so an inner join would
  // return two rows and fail.
  auto rows = c_->query_rows(owned_robot_with_relations_select() + " ORDER BY \"owned_robot\".\"nickname\"",
                             read_owned_robot_with_relations);
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ(rows->at(0).robot->id, live.id);
  EXPECT_EQ(rows->at(1).robot->id, soft_deleted.id);
  EXPECT_FALSE(rows->at(2).robot);

  Json written = write_json(rows->at(2));
  auto keys = keys_of(written);
  // The nine fields of the owned robot come first and the nested template follows under "robot",
  // which is present as null even when there is no template.
  ASSERT_EQ(keys.size(), 10u);
  EXPECT_EQ(keys.back(), "robot");
  EXPECT_TRUE(written["robot"].is_null());
  EXPECT_EQ(to_json_text(write_json(rows->at(0))),
            to_json_text(write_flattened(a, "robot", write_json(live))));
}

TEST_F(Records, CommandLogWithItsTemplate) {
  auto robot = robot::new_record();
  ASSERT_TRUE(insert_record(*c_, robot));
  auto with = command_log::new_record();
  with.robot_id = robot.id;
  auto without = command_log::new_record();
  ASSERT_TRUE(insert_record(*c_, with));
  ASSERT_TRUE(insert_record(*c_, without));
  // The checks by position rely on new_record giving ids that sort in order of creation, since
  // "with" is created before "without".
  auto rows = c_->query_rows(command_log_with_robot_select() + " ORDER BY \"command_log\".\"id\"",
                             read_command_log_with_robot);
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ(rows->at(0).first.id, with.id);
  EXPECT_EQ(rows->at(0).second->id, robot.id);
  EXPECT_FALSE(rows->at(1).second);
  Json flat = write_flattened(rows->at(1).first, "robot", write_json(rows->at(1).second));
  // 15 fields of the log plus the "robot" key.
  EXPECT_EQ(keys_of(flat).size(), 16u);
  EXPECT_EQ(keys_of(flat).back(), "robot");
}

}  // namespace
}  // namespace studio
