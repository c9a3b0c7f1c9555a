// Paged reads: the argument's JSON forms, the page arithmetic through real queries, and
// windows SQLite cannot address.
#include <gtest/gtest.h>

#include "database/pagination.hpp"
#include "database_fixtures.hpp"
#include "support/support.hpp"

namespace studio {
namespace {

// Checks paged reads from the JSON argument, through the queries, to the JSON reply. Reading is
// tested with its exact error texts and writing with its exact field order. The PagedQuery fixture
// then runs query_page on a real table that fill() rebuilds for each case, so fill() must come
// before page(). The largest 64-bit value serves both as an argument to read and as a page or size
// that would overflow careless arithmetic.
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

TEST(Pagination, ReadingTheArgument) {
  struct Case {
    const char* json;
    std::optional<std::uint64_t> page, page_size;  // as read
    const char* error;                             // nullptr: read
  };
  // A missing key and an explicit null read the same, and unknown keys are ignored. The array form
  // goes by position and needs both elements, so "[2]" is an error while "[null,null]" is not.
  const Case cases[] = {
      {"{}", {}, {}, nullptr},
      {R"({"page":null,"page_size":null,"other":1})", {}, {}, nullptr},
      {"[2,5]", 2, 5, nullptr},
      {"[null,null]", {}, {}, nullptr},
      {R"({"page":18446744073709551615})", kU64Max, {}, nullptr},
      {"[2]", {}, {}, "invalid length 1, expected struct PaginationParameters with 2 elements"},
      {R"({"page":-1})", {}, {}, "invalid value: integer `-1`, expected u64"},
      {R"({"page":1.5})", {}, {}, "invalid type: floating point `1.5`, expected u64"},
      {R"({"page_size":"20"})", {}, {}, R"(invalid type: string "20", expected u64)"},
      {R"({"page":true})", {}, {}, "invalid type: boolean `true`, expected u64"},
      {R"({"page":1,"page":2})", {}, {}, "duplicate field `page`"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.json);
    auto read = read_json<PaginationParameters>(*parse_json(tc.json));
    if (tc.error) {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error(), tc.error);
      continue;
    }
    ASSERT_TRUE(read) << read.error();
    // Absent values stay absent after reading. The defaults of page 1 and size 20 appear only in
    // the results of query_page.
    EXPECT_EQ(read->page, tc.page);
    EXPECT_EQ(read->page_size, tc.page_size);
  }
}

TEST(Pagination, ResponseIsOneCompactObjectInFieldOrder) {
  // The values agree with each other: 5 rows at 3 a page make 2 pages, and the second holds the
  // last two rows.
  PaginatedResponse<std::int64_t> r{{4, 5}, 5, 2, 3, 2, false, true};
  EXPECT_EQ(to_json_text(write_json(r)),
            R"({"data":[4,5],"total":5,"page":2,"page_size":3,"total_pages":2,"has_next":false,"has_previous":true})");
}

class PagedQuery : public ::testing::Test {
 protected:
  void fill(int rows) {
    if (!c_) c_ = test_support::open_database(dir_ / "paged.db");
    ASSERT_TRUE(c_->execute("DROP TABLE IF EXISTS item"));
    ASSERT_TRUE(c_->execute("CREATE TABLE item (n integer, odd integer)"));
    // The lock spans the whole transaction and is released when fill() returns, before the case
    // runs its queries.
    auto held = c_->lock();
    ASSERT_TRUE(c_->transaction([&]() -> std::expected<void, std::string> {
      for (int i = 1; i <= rows; ++i)
        if (auto r = c_->execute("INSERT INTO item (n, odd) VALUES (?, ?)", i, i % 2); !r)
          return std::unexpected(r.error());
      return {};
    }));
  }
  // The filter's parameters go to both statements, before LIMIT and OFFSET.
  std::expected<PaginatedResponse<std::int64_t>, std::string> page(PaginationParameters p) {
    // Rows are numbered from 1, so the filter keeps all of them and the total equals the row
    // count, but both statements fail to work unless the parameter is bound.
    return query_page<std::int64_t>(*c_, p, "SELECT COUNT(*) FROM item WHERE n >= ?",
                                    "SELECT n FROM item WHERE n >= ? ORDER BY n", SqlParams{std::int64_t{1}},
                                    [](const Statement& s) { return s.get<std::int64_t>("n"); });
  }
  // Declared before the connection, so it is destroyed after it and the folder outlives the open
  // file.
  test_support::TempDir dir_;
  std::shared_ptr<Connection> c_;
};

TEST_F(PagedQuery, PageArithmetic) {
  struct Case {
    int rows;
    PaginationParameters asked;
    std::vector<std::int64_t> data;
    std::uint64_t page, page_size, total_pages;
    bool has_next, has_previous;
  };
  // Page counts round up: 45 rows at 20 make 3 pages, and page 3 starts at offset 40. For the
  // largest size, rounding by adding size - 1 to 3 rows would wrap to 1 and give 0 pages instead
  // of 1. Page 3 of size 2^62 starts at 2^63, one past the largest signed offset, while page 2 of
  // size 2^63 - 1 starts exactly on it.
  const Case cases[] = {
      {45, {}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20}, 1, 20, 3, true, false},
      {45, {3, {}}, {41, 42, 43, 44, 45}, 3, 20, 3, false, true},
      {45, {4, {}}, {}, 4, 20, 3, false, true},
      {45, {2, 5}, {6, 7, 8, 9, 10}, 2, 5, 9, true, true},
      {45, {1, 0}, {}, 1, 0, 0, false, false},
      {0, {}, {}, 1, 20, 0, false, false},
      {45, {0, 20}, {}, 0, 20, 3, true, false},  // before the first page
      {3, {1, kU64Max}, {1, 2, 3}, 1, kU64Max, 1, false, false},
      // Offsets past signed 64 bits: nothing there, and no wrap to an early page.
      {3, {kU64Max, 2}, {}, kU64Max, 2, 2, false, true},
      {3, {3, std::uint64_t{1} << 62}, {}, 3, std::uint64_t{1} << 62, 1, false, true},
      {3, {2, std::uint64_t{1} << 63}, {}, 2, std::uint64_t{1} << 63, 1, false, true},
      {3, {2, (std::uint64_t{1} << 63) - 1}, {}, 2, (std::uint64_t{1} << 63) - 1, 1, false, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(fmt::format("{} rows, page {}, size {}", tc.rows, tc.page, tc.page_size));
    fill(tc.rows);
    auto r = page(tc.asked);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->data, tc.data);
    EXPECT_EQ(r->total, static_cast<std::uint64_t>(tc.rows));
    EXPECT_EQ(r->page, tc.page);
    EXPECT_EQ(r->page_size, tc.page_size);
    EXPECT_EQ(r->total_pages, tc.total_pages);
    EXPECT_EQ(r->has_next, tc.has_next);
    EXPECT_EQ(r->has_previous, tc.has_previous);
  }
}

}  // namespace
}  // namespace studio
