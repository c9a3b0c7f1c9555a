/*
 * Exercises the life of a command log row against a database: opening it as running, closing it
 * with an outcome, editing, deleting, filtering and paging. The fixture's add_row writes rows
 * through the service with chosen start times, and listed_commands cuts a listing down to its
 * command texts, so the filter table checks both which rows match and their order. Where a state
 * is easier to force than to reach, such as a soft delete after the fact, the tests run SQL
 * directly. Rows of one test share a database, so the counts it checks depend on the statements
 * before them.
 */
#include "modules/log/services/command_log_service.hpp"

#include <thread>

#include "robot_fixtures.hpp"

namespace studio {
namespace {

using test_support::DatabaseFixture;
using namespace std::chrono_literals;

struct CommandLog : DatabaseFixture {
  // A row with the given start (database text) and, optionally, completion.
  std::string add_row(const std::string& command, const std::string& started_at,
                      std::optional<std::string> completed_at = std::nullopt, std::string status = "success",
                      std::optional<std::string> robot_id = std::nullopt,
                      std::optional<std::string> owned_robot_id = std::nullopt, bool deleted = false) {
    // The id is not set here, so it comes from new_record; add_row hands it back at the end for
    // later lookups.
    command_log::Model m = command_log::new_record();
    m.command = command;
    m.status = std::move(status);
    m.started_at = Timestamp::parse_rfc3339(started_at).value();
    if (completed_at) m.completed_at = Timestamp::parse_rfc3339(*completed_at).value();
    m.robot_id = std::move(robot_id);
    m.owned_robot_id = std::move(owned_robot_id);
    if (deleted) m.deleted_at = Timestamp::now();
    auto added = CommandLogService::add_command_log(db, m);
    // ASSERT_TRUE cannot be used in a function that returns a value, so a failed insert is
    // recorded here and the test runs on.
    EXPECT_TRUE(added) << added.error();
    return m.id;
  }

  // Keeps the order the service returned, so comparing the result with a list checks sorting as
  // well as filtering.
  std::vector<std::string> listed_commands(const CommandLogFilters& filters, PaginationParameters page = {}) {
    auto listed = CommandLogService::get_command_logs_paginated(db, filters, page);
    EXPECT_TRUE(listed) << listed.error();
    std::vector<std::string> out;
    for (const auto& row : listed->data) out.push_back(row.log.command);
    return out;
  }
};

TEST_F(CommandLog, OpeningFindsTemplateAndOwnedRobotWhenTheyExist) {
  auto template_id = add_template("so101", "SO");
  auto owned_id = add_owned(template_id, "alpha");
  add_template("deleted-type", "D", true);
  struct Case {
    std::optional<std::string> type, nickname;
    std::optional<std::string> robot_id, owned_robot_id;
  };
  // Lookup takes the text as it stands: "SO101" does not find "so101" and " alpha" does not find
  // "alpha". A name that finds nothing leaves its id null, and the log row is opened all the same.
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"so101", "alpha", template_id, owned_id},
      {"SO101", " alpha", std::nullopt, std::nullopt},
      {"deleted-type", "ghost", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto opened = CommandLogService::add_robot_command_log(c.type, c.nickname, db, "uv run teleoperate");
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(opened->robot_id, c.robot_id);
    EXPECT_EQ(opened->owned_robot_id, c.owned_robot_id);
    EXPECT_EQ(opened->command, "uv run teleoperate");
    EXPECT_EQ(opened->status, "running");
    EXPECT_TRUE(opened->created_at && opened->updated_at);
    EXPECT_FALSE(opened->completed_at || opened->execution_time_ms || opened->exit_code || opened->description ||
                 opened->output || opened->error_message || opened->deleted_at);
    // A UUID written with its hyphens is 36 characters long.
    EXPECT_EQ(opened->id.size(), 36u);
  }
}

TEST_F(CommandLog, ClosingSetsOutcomeCompletionAndDuration) {
  // The start lies about two seconds back, so closing at once must give a duration near 2000 ms.
  // The bounds below, 1900 up to but not including 2900, leave room for a slow run.
  auto started = Timestamp::from_unix(Timestamp::now().unix_seconds() - 2, Timestamp::now().subsec_nanoseconds());
  auto id = add_row("cmd", started->json_text(), std::nullopt, "running");
  auto closed = CommandLogService::update_robot_command_log(db, id, "failed", 3, "boom");
  ASSERT_TRUE(closed) << closed.error();
  EXPECT_EQ(closed->status, "failed");
  EXPECT_EQ(closed->exit_code, 3);
  EXPECT_EQ(closed->error_message, "boom");
  ASSERT_TRUE(closed->completed_at && closed->execution_time_ms);
  EXPECT_GE(*closed->execution_time_ms, 1900);
  EXPECT_LT(*closed->execution_time_ms, 2900);
  // These two are equal because one clock reading has to fill both; two readings would differ by a
  // little and fail here.
  EXPECT_EQ(closed->completed_at, closed->updated_at);
  // The stored duration must agree with the row's own timestamps, not with some other measurement
  // of the run.
  EXPECT_EQ(*closed->execution_time_ms, closed->completed_at->milliseconds_since(closed->started_at));

  // Closing again overwrites, nulls included; a soft-deleted row is still closed.
  exec("UPDATE command_log SET deleted_at = '2025-01-01T00:00:00+00:00'");
  // The null exit code and message replace the 3 and "boom" of the first closing, so a caller
  // cannot pass null to mean "leave as it is".
  auto again = CommandLogService::update_robot_command_log(db, id, "success", std::nullopt, std::nullopt);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->status, "success");
  EXPECT_EQ(again->exit_code, std::nullopt);
  EXPECT_EQ(again->error_message, std::nullopt);
  // Not strictly greater, because two closings in quick succession may read the same time.
  EXPECT_GE(*again->completed_at, *closed->completed_at);

  // An unknown id is an error when closing, whereas delete_command_log below reports success for
  // one.
  auto missing = CommandLogService::update_robot_command_log(db, "nope", "success", std::nullopt, std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "RecordNotFound Error: Command log not found");
}

TEST_F(CommandLog, RowCommandsReadEditAndDelete) {
  auto id = add_row("cmd", "2025-01-01T00:00:00Z");
  auto got = CommandLogService::get_command_log(db, id);
  ASSERT_TRUE(got && *got);

  // The first star opens the service result, the second the optional inside it, which is empty
  // when no live row has the id.
  command_log::Model edited = **got;
  edited.description = "described";
  edited.status = "anything";
  edited.created_at.reset();
  auto updated = CommandLogService::update_command_log(db, edited);
  ASSERT_TRUE(updated) << updated.error();
  // The update stores the record as given: any status text passes, a cleared created_at stays
  // null, and updated_at is not renewed, since the result equals the edited record field for
  // field.
  EXPECT_EQ(write_json(*updated), write_json(edited));

  edited.id = "unknown";
  auto none = CommandLogService::update_command_log(db, edited);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "None of the records are updated");

  // The record read earlier still carries its stored id, so inserting it again breaks the
  // uniqueness of command_log.id, and the database's message reaches the caller as the error.
  auto clash = CommandLogService::add_command_log(db, **got);
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error(), "error returned from database: (code: 1555) UNIQUE constraint failed: command_log.id");

  exec("UPDATE command_log SET deleted_at = '2025-01-02T00:00:00+00:00'");
  // A soft-deleted row reads as a success holding nothing, not as an error.
  EXPECT_EQ(CommandLogService::get_command_log(db, id).value(), std::nullopt);
  EXPECT_TRUE(CommandLogService::delete_command_log(db, "unknown").value());
  // The row is already soft-deleted at this point, yet deleting it takes it out of the table, as
  // the count of 0 shows.
  EXPECT_TRUE(CommandLogService::delete_command_log(db, id).value());
  EXPECT_EQ(db.query_value<std::int64_t>("SELECT COUNT(*) FROM command_log"), 0);
  // One soft-deleted and one live row, to show that deleting all takes both kinds.
  add_row("a", "2025-01-01T00:00:00Z", std::nullopt, "x", std::nullopt, std::nullopt, true);
  add_row("b", "2025-01-01T00:00:00Z");
  EXPECT_TRUE(CommandLogService::delete_all_command_logs(db).value());
  EXPECT_EQ(db.query_value<std::int64_t>("SELECT COUNT(*) FROM command_log"), 0);
}

TEST_F(CommandLog, PagesCountAndOrderNewestFirst) {
  // The command number equals the start minute, so newest first means "cmd 44" down to "cmd 00".
  for (int i = 0; i < 45; ++i) add_row(fmt::format("cmd {:02}", i), fmt::format("2025-01-01T00:{:02}:00Z", i));
  // This row is the newest of all; if soft-deleted rows were listed it would push "cmd 44" off the
  // first place and make the total 46.
  add_row("hidden", "2025-01-01T01:00:00Z", std::nullopt, "x", std::nullopt, std::nullopt, true);
  struct Case {
    PaginationParameters page;
    std::size_t rows;
    std::uint64_t total_pages;
    bool has_next, has_previous;
    std::string first;
  };
  // With 45 rows and the default size of 20 there are 3 pages: page 2 starts at 44 - 20 = 24 and
  // page 3 at 4, with 5 rows left. Page 4 lies past the end and is empty, but still has a previous
  // page. A size of 0 gives no rows and 0 pages instead of a division by zero, while the total
  // stays 45.
  const Case cases[] = {
      {{}, 20, 3, true, false, "cmd 44"},
      {{2, std::nullopt}, 20, 3, true, true, "cmd 24"},
      {{3, 20}, 5, 3, false, true, "cmd 04"},
      {{4, 20}, 0, 3, false, true, ""},
      {{1, 0}, 0, 0, false, false, ""},
      {{1, 100}, 45, 1, false, false, "cmd 44"},
  };
  for (const auto& c : cases) {
    auto listed = CommandLogService::get_command_logs_paginated(db, {}, c.page);
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ(listed->total, 45u);
    EXPECT_EQ(listed->data.size(), c.rows);
    EXPECT_EQ(listed->total_pages, c.total_pages);
    EXPECT_EQ(listed->has_next, c.has_next);
    EXPECT_EQ(listed->has_previous, c.has_previous);
    // Page and size come back as they were asked for, even page 4 of 3 or a size of 0; missing
    // values read as 1 and 20.
    EXPECT_EQ(listed->page, c.page.page.value_or(1));
    EXPECT_EQ(listed->page_size, c.page.page_size.value_or(20));
    // An empty "first" marks the cases without rows, where calling front() would be undefined
    // behaviour.
    if (!c.first.empty()) { EXPECT_EQ(listed->data.front().log.command, c.first); }
  }
  exec("DELETE FROM command_log");
  auto empty = CommandLogService::get_command_logs_paginated(db, {}, {});
  ASSERT_TRUE(empty);
  // Comparing the dumped text also pins the order of the keys, and an empty table counts 0 pages,
  // not 1.
  EXPECT_EQ(write_json(*empty).dump(),
            R"({"data":[],"total":0,"page":1,"page_size":20,"total_pages":0,"has_next":false,"has_previous":false})");
}

TEST_F(CommandLog, FiltersCombineAndEveryValueIsBound) {
  auto template_id = add_template("so101", "SO");
  auto owned_id = add_owned(template_id, "alpha");
  add_row("uv run Teleoperate --robot alpha", "2025-03-01T10:00:00Z", "2025-03-01T10:05:00Z", "success", template_id,
          owned_id);
  add_row("uv run record", "2025-03-01T11:00:00Z", std::nullopt, "running", template_id);
  // The half second matters below: the bound that includes this row is set to exactly 12:00:00.5.
  add_row("calibrate 100%", "2025-03-01T12:00:00.5Z", "2025-03-01T12:01:00Z", "failed");
  // An empty command is what tells "_" from a filter that matches everything, since the underscore
  // needs one character to match.
  add_row("", "2025-03-01T13:00:00Z", std::nullopt, "running");

  auto filters = [](auto set) {
    CommandLogFilters f;
    set(f);
    return f;
  };
  struct Case {
    const char* what;
    CommandLogFilters filters;
    std::vector<std::string> commands;
  };
  const std::vector<std::string> none;
  // Expected commands are listed newest first. Wildcards in the command filter keep their meaning,
  // so "run%alpha" spans the text between the two words. In the offset case 13:59 at +02:00 is
  // 11:59 UTC, which leaves out the 11:00 row and keeps those of 12:00:00.5 and 13:00. A
  // completion bound drops rows with no completion time, even a wide one such as 23:00.
  const Case cases[] = {
      {"robot", filters([&](auto& f) { f.robot_id = template_id; }), {"uv run record", "uv run Teleoperate --robot alpha"}},
      {"owned robot", filters([&](auto& f) { f.owned_robot_id = owned_id; }), {"uv run Teleoperate --robot alpha"}},
      {"status", filters([](auto& f) { f.status = "running"; }), {"", "uv run record"}},
      {"command ignores ASCII case", filters([](auto& f) { f.command = "TELEOP"; }), {"uv run Teleoperate --robot alpha"}},
      {"underscore matches any non-empty", filters([](auto& f) { f.command = "_"; }),
       {"calibrate 100%", "uv run record", "uv run Teleoperate --robot alpha"}},
      {"percent is a wildcard", filters([](auto& f) { f.command = "run%alpha"; }), {"uv run Teleoperate --robot alpha"}},
      {"start bounds are inclusive",
       filters([](auto& f) {
         f.started_after = Timestamp::parse_rfc3339("2025-03-01T11:00:00Z").value();
         f.started_before = Timestamp::parse_rfc3339("2025-03-01T12:00:00.5Z").value();
       }),
       {"calibrate 100%", "uv run record"}},
      {"offsets are converted to UTC",
       filters([](auto& f) { f.started_after = Timestamp::parse_rfc3339("2025-03-01T13:59:00+02:00").value(); }),
       {"", "calibrate 100%"}},
      {"completion bounds skip open rows",
       filters([](auto& f) { f.completed_before = Timestamp::parse_rfc3339("2025-03-01T23:00:00Z").value(); }),
       {"calibrate 100%", "uv run Teleoperate --robot alpha"}},
      {"completed after", filters([](auto& f) { f.completed_after = Timestamp::parse_rfc3339("2025-03-01T12:01:00Z").value(); }),
       {"calibrate 100%"}},
      {"conditions combine",
       filters([&](auto& f) {
         f.robot_id = template_id;
         f.status = "success";
       }),
       {"uv run Teleoperate --robot alpha"}},
      {"quote in a value is text", filters([](auto& f) { f.status = "x' OR '1'='1"; }), none},
      {"injection through the command filter", filters([](auto& f) { f.command = "%' OR 1=1 --"; }), none},
      {"injection through an id", filters([](auto& f) { f.robot_id = "1' OR robot_id IS NULL OR '"; }), none},
  };
  for (const auto& c : cases) EXPECT_EQ(listed_commands(c.filters), c.commands) << c.what;

  // Index 11 is the case whose status holds a quote and OR, so a case inserted above it shifts
  // this index. The value must travel in params; any "OR" in the clause would mean it was pasted
  // into the SQL.
  auto [where, params] = CommandLogService::command_log_filter_clause(cases[11].filters);
  EXPECT_EQ(where.find("OR"), std::string::npos) << where;
}

TEST_F(CommandLog, ListedRowsCarryTheirTemplateEvenSoftDeleted) {
  auto live = add_template("so101", "SO");
  auto soft = add_template("koch", "K");
  auto removed = add_template("gone", "G");
  // The start seconds run from 3 down to 0, so the rows come back in the order they are added here
  // and can be addressed as data[0] to data[3].
  add_row("live", "2025-01-01T00:00:03Z", std::nullopt, "success", live);
  add_row("soft", "2025-01-01T00:00:02Z", std::nullopt, "success", soft);
  add_row("removed", "2025-01-01T00:00:01Z", std::nullopt, "success", removed);
  add_row("none", "2025-01-01T00:00:00Z");
  exec("UPDATE robot SET deleted_at = '2025-01-01T00:00:00+00:00' WHERE id = '" + soft + "'");
  // Removing the template outright keeps the log row but leaves its robot_id null, unlike the soft
  // delete above, after which the template is still shown.
  exec("DELETE FROM robot WHERE id = '" + removed + "'");
  auto listed = CommandLogService::get_command_logs_paginated(db, {}, {});
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->data.size(), 4u);
  auto json = write_json(*listed);
  EXPECT_EQ(json["data"][0]["robot"]["id"], live);
  EXPECT_EQ(json["data"][1]["robot"]["id"], soft);
  EXPECT_TRUE(json["data"][2]["robot"].is_null());
  EXPECT_TRUE(json["data"][2]["robot_id"].is_null());
  EXPECT_TRUE(json["data"][3]["robot"].is_null());
  // The record's keys first, in its order, then "robot".
  std::vector<std::string> keys;
  for (const auto& [k, v] : json["data"][0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "command", "description", "status", "exit_code", "output",
                                            "error_message", "robot_id", "owned_robot_id", "execution_time_ms",
                                            "started_at", "completed_at", "created_at", "updated_at", "deleted_at",
                                            "robot"}));
}

}  // namespace
}  // namespace studio
