// The table commands: rows as given, soft delete, and the newest-first pages.
#include <fmt/format.h>

#include "ai_models/ai_model_fixture.hpp"
#include "support/bounded_wait.hpp"

namespace studio {
namespace {

using test_support::AiModelFixture;
using namespace std::chrono_literals;

// Each test seeds its rows through the commands and reads them back as JSON. Because both steps go
// through the command layer, a test that needs the raw column, such as deleted_at, queries db_
// instead.
class ModelLibrary : public AiModelFixture {
 protected:
  // Rows m00..m(n-1), each a minute newer than the one before.
  void add_rows(int n) {
    // i supplies both the id and the minute, so n must stay at 60 or below: i = 60 would write the
    // time 10:60. The two-digit padding also keeps ids in the same order as their times.
    for (int i = 0; i < n; ++i) {
      // Doubled braces are fmt's escape for one literal brace, so i = 4 yields id m04, name n4,
      // path /p/4 and minute 10:04.
      auto added = invoke("add_ai_model", fmt::format(R"({{"model":{{"id":"m{:02}","name":"n{}","model_path":"/p/{}",
                          "created_at":"2026-01-01T10:{:02}:00Z"}}}})", i, i, i, i));
      // ASSERT_TRUE returns from this helper only. After a failed insert the test is marked
      // failed, but the calling body carries on with fewer rows.
      ASSERT_TRUE(added) << added.error();
    }
  }
  // Keeps the order of the page, so comparing the result with a list checks the sorting as well as
  // the membership.
  std::vector<std::string> ids(const Json& page) {
    std::vector<std::string> out;
    for (const auto& row : page["data"]) out.push_back(row["id"].get<std::string>());
    return out;
  }
};

TEST_F(ModelLibrary, PagesAreNewestFirstWithTheirFlags) {
  add_rows(45);
  // pagination is raw JSON pasted into the arguments, which lets a case pass an object, an array
  // or nulls. A null first_id marks a page that has no first row to look at.
  struct PageCase {
    const char* pagination;
    std::size_t rows;
    const char* first_id;
    std::uint64_t page, total_pages;
    bool has_next, has_previous;
  };
  // With 45 rows and the default size of 20 there are 3 pages, and page 3 skips 40 rows, leaving
  // m04 down to m00. The array form is read as page, then size: [2, 10] skips m44 to m35 and
  // starts at m34. A size of 0 reports 0 pages instead of dividing by it. In every row has_next
  // equals page < total_pages and has_previous equals page > 1, even for pages out of range.
  const PageCase cases[] = {
      {"{}", 20, "m44", 1, 3, true, false},
      {R"({"page":null,"page_size":null})", 20, "m44", 1, 3, true, false},
      {R"({"page":3,"page_size":20})", 5, "m04", 3, 3, false, true},
      {R"({"page":4})", 0, nullptr, 4, 3, false, true},
      {R"({"page_size":0})", 0, nullptr, 1, 0, false, false},
      {R"([2, 10])", 10, "m34", 2, 5, true, true},
      // Before the first page, and an offset past any row SQLite could address: no rows.
      {R"({"page":0})", 0, nullptr, 0, 3, true, false},
      {R"({"page":18446744073709551615,"page_size":18446744073709551615})", 0, nullptr, 18446744073709551615u, 1,
       false, true},
  };
  for (const auto& c : cases) {
    auto page = invoke("get_ai_models_paginated", fmt::format(R"({{"pagination":{}}})", c.pagination));
    // The checks below dereference the reply, so a failed command has to end the test here.
    ASSERT_TRUE(page) << c.pagination << ": " << page.error();
    EXPECT_EQ((*page)["total"], 45) << c.pagination;
    EXPECT_EQ((*page)["data"].size(), c.rows) << c.pagination;
    if (c.first_id) { EXPECT_EQ((*page)["data"][0]["id"], c.first_id) << c.pagination; }
    EXPECT_EQ((*page)["page"], c.page) << c.pagination;
    EXPECT_EQ((*page)["total_pages"], c.total_pages) << c.pagination;
    EXPECT_EQ((*page)["has_next"], c.has_next) << c.pagination;
    EXPECT_EQ((*page)["has_previous"], c.has_previous) << c.pagination;
  }
  // Only the page is given here, so the default size of 20 must still apply for exactly these five
  // rows to come back.
  auto last = invoke("get_ai_models_paginated", R"({"pagination":{"page":3}})");
  EXPECT_EQ(ids(*last), (std::vector<std::string>{"m04", "m03", "m02", "m01", "m00"}));
}

TEST_F(ModelLibrary, RowsAreStoredAsGivenAndUndatedOnesComeLast) {
  add_rows(2);
  // The id need not follow any pattern, the unknown key "extra" is dropped, and the optional
  // fields left out come back as null.
  auto bare = invoke("add_ai_model", R"({"model":{"id":"any text","name":"bare","model_path":"/p/bare","extra":1}})");
  ASSERT_TRUE(bare) << bare.error();
  // Comparing the serialized text also fixes the order of the keys, which a comparison of parsed
  // JSON could miss.
  EXPECT_EQ(to_json_text(*bare),
            R"({"id":"any text","name":"bare","model_path":"/p/bare","model_path_relative":null,)"
            R"("latest_checkpoint":null,"created_at":null,"updated_at":null,"deleted_at":null})");
  auto page = invoke("get_ai_models_paginated", R"({"pagination":{}})");
  EXPECT_EQ(ids(*page), (std::vector<std::string>{"m01", "m00", "any text"}));

  // Adding never overwrites: a taken id fails with SQLite's own constraint message passed through
  // to the caller.
  auto again = invoke("add_ai_model", R"({"model":{"id":"m00","name":"x","model_path":"/x"}})");
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().find("UNIQUE constraint failed"), std::string::npos) << again.error();
  // Updating an unknown id is an error, whereas the delete command answers true for one.
  auto missing = invoke("update_ai_model", R"({"model":{"id":"nobody","name":"x","model_path":"/x"}})");
  EXPECT_EQ(missing, CommandResult(std::unexpected(std::string("None of the records are updated"))));
}

TEST_F(ModelLibrary, DeleteIsSoftRepeatableAndUpdateBringsARowBack) {
  add_rows(1);
  // The second round hits a row that is already deleted and must still answer true.
  for (int round = 0; round < 2; ++round) {
    auto deleted = invoke("delete_ai_model", R"({"id":"m00"})");
    ASSERT_TRUE(deleted) << deleted.error();
    EXPECT_EQ(*deleted, true);
  }
  // Read straight from the table, because get_ai_model answers null for a deleted row and could
  // not show the time.
  auto first = db_->query_value<std::string>("SELECT deleted_at FROM ai_model WHERE id = 'm00'");
  ASSERT_TRUE(first) << first.error();
  // The two times are compared as strings below, so the clock has to move on between the deletes
  // for the second to be greater.
  std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(invoke("delete_ai_model", R"({"id":"m00"})"));
  auto second = db_->query_value<std::string>("SELECT deleted_at FROM ai_model WHERE id = 'm00'");
  EXPECT_GT(*second, *first) << "a second delete moves the deletion time";
  EXPECT_EQ(*invoke("delete_ai_model", R"({"id":"unknown"})"), true);
  EXPECT_EQ(*invoke("get_ai_model", R"({"id":"m00"})"), Json(nullptr));
  EXPECT_EQ((*invoke("get_ai_models_paginated", R"({"pagination":{}})"))["total"], 0);

  // The update reaches a row that is soft-deleted, and its null deleted_at makes the row live
  // again. The fields are stored as sent, so the omitted updated_at stays null.
  auto revived = invoke("update_ai_model", R"({"model":{"id":"m00","name":"renamed","model_path":"/p/0",
                        "latest_checkpoint":7,"created_at":"2026-01-01T10:00:00Z","deleted_at":null}})");
  ASSERT_TRUE(revived) << revived.error();
  EXPECT_EQ((*revived)["updated_at"], Json(nullptr)) << "the system does not refresh it";
  auto live = invoke("get_ai_model", R"({"id":"m00"})");
  EXPECT_EQ((*live)["name"], "renamed");
  EXPECT_EQ((*live)["latest_checkpoint"], 7);
}

TEST_F(ModelLibrary, WithoutADatabaseEveryTableCommandFails) {
  // This Application gets its own folder and has only the commands registered on it; no step here
  // opens a database for it.
  test_support::TempDir other;
  HeadlessShell shell(other.path());
  Application bare(shell);
  register_ai_model_commands(bare.commands());
  for (auto [name, args] : std::vector<std::pair<const char*, const char*>>{
           {"get_ai_model", R"({"id":"x"})"}, {"delete_ai_model", R"({"id":"x"})"},
           {"get_ai_models_paginated", R"({"pagination":{}})"}, {"sync_ai_models_from_cache", "{}"}}) {
    // The callback holds a share of the promise, so a reply that arrives after the wait has given
    // up still has somewhere to go.
    auto reply = test_support::shared_promise<CommandResult>();
    auto answered = reply->get_future();
    // The returned bool only says that the command was taken on; its result arrives through the
    // callback.
    ASSERT_TRUE(dispatch_command(bare, name, *parse_json(args), [reply](CommandResult r) { reply->set_value(r); }));
    EXPECT_EQ(test_support::get_within(answered, test_support::kWaitBound, std::string("the reply to ") + name),
              CommandResult(std::unexpected(std::string("Database not initialized"))))
        << name;
  }
}

}  // namespace
}  // namespace studio
