/*
 * Checks how RobotService finds, inserts and reads robot templates, using a real database. Rows
 * are seeded through the fixture's helpers, the service is called, and its result is compared with
 * the seeds and with what the table holds afterwards. Upserts are run from a table of cases, while
 * the read functions are tried against one live and one soft-deleted row.
 */
#include "modules/robot/services/robot_service.hpp"

#include "robot_fixtures.hpp"

namespace studio {
namespace {

using test_support::DatabaseFixture;

struct RobotTemplates : DatabaseFixture {};

TEST_F(RobotTemplates, UpsertFindsByTypeThenByNameElseInserts) {
  struct Seed {
    std::optional<std::string> type, name;
    bool deleted;
  };
  // The type and name are the arguments of the call. The new_type and new_name values are compared
  // only when expected_seed is -1, so cases that find a seed leave them empty.
  struct Case {
    const char* what;
    std::vector<Seed> seeds;
    std::optional<std::string> type, name;
    int expected_seed;  // index into seeds, or -1 for a new template
    std::optional<std::string> new_type, new_name;
  };
  const Case cases[] = {
      {"type wins over name", {{"so101", "A", false}, {"other", "B", false}}, "so101", "B", 0, {}, {}},
      {"blanks around the type are trimmed", {{"so101", "A", false}}, "  so101\t", std::nullopt, 0, {}, {}},
      {"type in other letter case misses, name finds", {{"so101", "A", false}}, "SO101", "A", 0, {}, {}},
      {"name found whatever its type", {{"other", "B", false}}, "unknown", " B ", 0, {}, {}},
      {"name found with a null type", {{std::nullopt, "B", false}}, "unknown", "B", 0, {}, {}},
      {"soft-deleted type is ignored", {{"so101", "A", true}}, "so101", "Z", -1, "so101", "Z"},
      {"soft-deleted name is ignored", {{"x", "A", true}}, std::nullopt, "A", -1, std::nullopt, "A"},
      {"blank type and no name inserts nulls", {{"so101", "A", false}}, "   ", std::nullopt, -1, std::nullopt,
       std::nullopt},
      {"nothing matches: both stored trimmed", {}, " t ", " n ", -1, "t", "n"},
  };
  for (const auto& c : cases) {
    // The cases share one database, so rows left by an earlier case could match a later one. This
    // removes soft-deleted rows as well.
    exec("DELETE FROM robot");
    std::vector<std::string> ids;
    for (const auto& s : c.seeds) ids.push_back(add_template(s.type, s.name, s.deleted));
    // Plain SQL also returns soft-deleted rows, so the sizes count them: for an ignored
    // soft-deleted seed the table must grow from 1 row to 2.
    auto before = query_records<robot::Model>(db, "SELECT * FROM robot");
    auto got = RobotService::upsert_robot_template(db, c.type, c.name);
    ASSERT_TRUE(got) << c.what << ": " << got.error();
    auto after = query_records<robot::Model>(db, "SELECT * FROM robot");
    if (c.expected_seed >= 0) {
      EXPECT_EQ(got->id, ids[c.expected_seed]) << c.what;
      EXPECT_EQ(after->size(), before->size()) << c.what;
      // Found templates are returned untouched.
      EXPECT_EQ(write_json(*got), write_json((*before)[c.expected_seed])) << c.what;
    } else {
      EXPECT_EQ(after->size(), before->size() + 1) << c.what;
      EXPECT_EQ(got->robot_type, c.new_type) << c.what;
      EXPECT_EQ(got->name, c.new_name) << c.what;
      EXPECT_TRUE(got->created_at && got->updated_at) << c.what;
      EXPECT_FALSE(got->long_name || got->description || got->image || got->github_url || got->deleted_at) << c.what;
    }
  }
}

TEST_F(RobotTemplates, EachCallWithoutTypeOrNameAddsOneMore) {
  ASSERT_TRUE(RobotService::upsert_robot_template(db, std::nullopt, std::nullopt));
  // Blank text counts as missing and is stored as NULL. A NULL type or name matches no earlier
  // row, so this call adds a second row instead of finding the first.
  ASSERT_TRUE(RobotService::upsert_robot_template(db, " ", ""));
  EXPECT_EQ(db.query_value<std::int64_t>("SELECT COUNT(*) FROM robot WHERE name IS NULL AND robot_type IS NULL"), 2);
}

TEST_F(RobotTemplates, ReadsSeeLiveTemplatesOnly) {
  auto all = RobotService::get_all_robots(db);
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->empty());
  EXPECT_EQ(write_json(*all).dump(), "[]");

  auto live = add_template("so101", "A");
  // Shares its type with the live row, so the lookup by type at the end also shows that the
  // deleted one is passed over.
  auto gone = add_template("so101", "B", true);
  all = RobotService::get_all_robots(db);
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].id, live);
  // The outer value is the outcome of the query, the inner optional the row: a missing template is
  // a successful empty answer, not an error.
  EXPECT_EQ(RobotService::get_robot_by_id(db, gone).value(), std::nullopt);
  EXPECT_EQ(RobotService::get_robot_by_id(db, live).value()->id, live);
  // By type: exact text, not trimmed.
  EXPECT_EQ(RobotService::get_robot_by_type(db, " so101").value(), std::nullopt);
  EXPECT_EQ(RobotService::get_robot_by_type(db, "so101").value()->id, live);
}

}  // namespace
}  // namespace studio
