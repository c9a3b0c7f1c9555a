// Time stamps: the fraction rule of the written forms, the JSON reading form and the forms a
// column may hold.
#include <gtest/gtest.h>

#include "database_fixtures.hpp"
#include "support/support.hpp"

namespace studio {
namespace {

// 2025-07-15T10:20:30Z
constexpr std::int64_t kSecond = 1752574830;

// The fraction is written in groups of three digits, none, three, six or nine, whichever is the
// shortest that loses nothing. 250'500'000 ns is 250 ms and 500 µs, so it takes six digits
// (.250500); 1'000 ns is one microsecond and becomes .000001.
TEST(Timestamp, FractionHasAsManyDigitsAsTheNanosecondsNeed) {
  struct Case {
    std::uint32_t nanos;
    const char* database;
    const char* json;
  };
  const Case cases[] = {
      {0, "2025-07-15T10:20:30+00:00", "2025-07-15T10:20:30Z"},
      {250'000'000, "2025-07-15T10:20:30.250+00:00", "2025-07-15T10:20:30.250Z"},
      {250'500'000, "2025-07-15T10:20:30.250500+00:00", "2025-07-15T10:20:30.250500Z"},
      {250'000'001, "2025-07-15T10:20:30.250000001+00:00", "2025-07-15T10:20:30.250000001Z"},
      {1'000, "2025-07-15T10:20:30.000001+00:00", "2025-07-15T10:20:30.000001Z"},
  };
  for (const auto& tc : cases) {
    auto t = Timestamp::from_unix(kSecond, tc.nanos);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->database_text(), tc.database) << tc.nanos;
    EXPECT_EQ(t->json_text(), tc.json) << tc.nanos;
    // The JSON value must be the same text as json_text(), only wrapped in quotes.
    EXPECT_EQ(to_json_text(write_json(*t)), fmt::format("\"{}\"", tc.json));
  }
}

// Each text through both readers: the JSON one (RFC 3339) and the column one.
TEST(Timestamp, ReadingForms) {
  struct Case {
    const char* text;
    const char* json_reads;    // database form, or nullptr when refused
    const char* column_reads;  // database form, or nullptr when refused
  };
  // An offset is folded into UTC, so 12:20:30+02:00 and 05:20:30-05:00 both read as 10:20:30. Ten
  // fraction digits are accepted, but nine are kept. February 29 depends on the year: 2024 has
  // one, 2025 does not. Hour 24, a point without digits and a date without a time are refused by
  // both readers.
  const Case cases[] = {
      {"2025-07-15T10:20:30.123456+00:00", "2025-07-15T10:20:30.123456+00:00", "2025-07-15T10:20:30.123456+00:00"},
      {"2025-07-15T12:20:30.5+02:00", "2025-07-15T10:20:30.500+00:00", "2025-07-15T10:20:30.500+00:00"},
      {"2025-07-15 12:20:30+02:00", "2025-07-15T10:20:30+00:00", "2025-07-15T10:20:30+00:00"},
      {"2025-07-15t10:20:30z", "2025-07-15T10:20:30+00:00", "2025-07-15T10:20:30+00:00"},
      {"2025-07-15T10:20:30 UtC ", "2025-07-15T10:20:30+00:00", "2025-07-15T10:20:30+00:00"},
      {"2025-07-15T05:20:30-05:00", "2025-07-15T10:20:30+00:00", "2025-07-15T10:20:30+00:00"},
      {"2025-07-15T10:20:30.1234567891Z", "2025-07-15T10:20:30.123456789+00:00",
       "2025-07-15T10:20:30.123456789+00:00"},
      // Zone-less and minute-only texts are column forms only (UTC).
      {"2025-07-15 10:20:30.25", nullptr, "2025-07-15T10:20:30.250+00:00"},
      {"2025-07-15 10:20", nullptr, "2025-07-15T10:20:00+00:00"},
      {"2025-07-15T10:20Z", nullptr, "2025-07-15T10:20:00+00:00"},
      {"2025-07-15T11:20+01:00", nullptr, "2025-07-15T10:20:00+00:00"},
      {"2025-07-15T10:20:30", nullptr, "2025-07-15T10:20:30+00:00"},
      // Neither.
      {"2025-02-29T10:20:30Z", nullptr, nullptr},
      {"2024-02-29T10:20:30Z", "2024-02-29T10:20:30+00:00", "2024-02-29T10:20:30+00:00"},
      {"2025-07-15T24:00:00Z", nullptr, nullptr},
      {"2025-07-15T10:20:30Zjunk", nullptr, nullptr},
      {"2025-07-15T10:20:30.Z", nullptr, nullptr},
      {"2025-07-15", nullptr, nullptr},
      {"15/07/2025 10:20", nullptr, nullptr},
      {"", nullptr, nullptr},
  };
  for (const auto& tc : cases) {
    // The checks below do not print the input, so the trace is what ties a failure to its case.
    SCOPED_TRACE(tc.text);
    auto json = Timestamp::parse_rfc3339(tc.text);
    if (tc.json_reads) {
      ASSERT_TRUE(json) << json.error();
      EXPECT_EQ(json->database_text(), tc.json_reads);
    } else {
      EXPECT_FALSE(json);
    }
    auto column = Timestamp::parse_stored(tc.text);
    if (tc.column_reads) {
      ASSERT_TRUE(column) << column.error();
      EXPECT_EQ(column->database_text(), tc.column_reads);
    } else {
      EXPECT_FALSE(column);
    }
  }
}

TEST(Timestamp, JsonReaderNamesTheProblem) {
  struct Case {
    Json value;
    const char* error;
  };
  // Each text breaks at a different point: the zone is absent, a character follows a complete
  // stamp, month 13 cannot exist, and X is no separator between date and time. The number 5 is
  // refused for its JSON type, although a column accepts integers.
  const Case cases[] = {
      {"2025-07-15T10:20:30", "premature end of input"},
      {"2025-07-15T10:20:30Zx", "trailing input"},
      {"2025-13-15T10:20:30Z", "input is out of range"},
      {"2025-07-15X10:20:30Z", "input contains invalid characters"},
      {5, "invalid type: integer `5`, expected a formatted date and time string"},
  };
  for (const auto& tc : cases) {
    auto read = read_json<Timestamp>(tc.value);
    ASSERT_FALSE(read) << to_json_text(tc.value);
    EXPECT_EQ(read.error(), tc.error) << to_json_text(tc.value);
  }
}

// Numbers in a time-stamp column: INTEGER is Unix seconds, REAL a Julian day.
TEST(Timestamp, ColumnValuesOfEveryStorageClass) {
  // Declared before the connection, so it is destroyed after it.
  test_support::TempDir dir;
  auto c = test_support::open_database(dir / "times.db");
  // No declared type, so numbers stay numbers.
  ASSERT_TRUE(c->execute("CREATE TABLE t (v)"));
  struct Case {
    SqlValue stored;
    const char* reads;  // nullptr: the read fails naming the column
  };
  // 2440587.5 is the Julian day of the Unix epoch, since Julian days begin at noon. 2440588.25
  // lies 0.75 days later, hence 18:00. The last integer would be some 31 million years after 1970
  // and is refused instead of wrapping.
  const Case cases[] = {
      {std::int64_t{0}, "1970-01-01T00:00:00+00:00"},
      {std::int64_t{kSecond}, "2025-07-15T10:20:30+00:00"},
      {2440587.5, "1970-01-01T00:00:00+00:00"},
      {2440588.25, "1970-01-01T18:00:00+00:00"},
      {std::string("2025-07-15 10:20:30"), "2025-07-15T10:20:30+00:00"},
      {std::string("yesterday"), nullptr},
      {std::int64_t{999'999'999'999'999}, nullptr},
  };
  for (const auto& tc : cases) {
    ASSERT_TRUE(c->execute("DELETE FROM t"));
    ASSERT_TRUE(c->execute("INSERT INTO t (v) VALUES (?)", tc.stored));
    // A value that cannot be read makes the whole query fail, so the column's error arrives in
    // read.error() and not inside a row.
    auto read = c->query_rows("SELECT v FROM t", [](const Statement& s) { return s.get<Timestamp>("v"); });
    if (tc.reads) {
      ASSERT_TRUE(read) << read.error();
      EXPECT_EQ(read->at(0).database_text(), tc.reads);
    } else {
      ASSERT_FALSE(read);
      EXPECT_NE(read.error().find("column \"v\""), std::string::npos) << read.error();
    }
  }
}

// At the first difference, a has "+" where b has ".005". "+" (0x2B) sorts before "." (0x2E), so a
// whole second comes before its own fractions. The JSON form would break this order, because "Z"
// (0x5A) sorts after ".".
TEST(Timestamp, StoredTextOrderIsTimeOrder) {
  auto a = *Timestamp::from_unix(kSecond, 0);
  auto b = *Timestamp::from_unix(kSecond, 5'000'000);
  auto c = *Timestamp::from_unix(kSecond + 1, 0);
  EXPECT_LT(a.database_text(), b.database_text());
  EXPECT_LT(b.database_text(), c.database_text());
}

TEST(Timestamp, MillisecondsBetweenTruncateTowardZero) {
  auto start = *Timestamp::from_unix(kSecond, 100'000'000);
  struct Case {
    std::int64_t seconds;
    std::uint32_t nanos;
    std::int64_t millis;
  };
  // The start is kSecond plus 100 ms. The first case is 1.6 s - 0.1 s = 1500 ms, and the third is
  // -2 s + 0.6 s - 0.1 s = -1500 ms. The last is -0.5 ms, which must give 0; rounding down would
  // give -1.
  const Case cases[] = {
      {kSecond + 1, 600'000'000, 1500},
      {kSecond, 100'900'000, 0},
      {kSecond - 2, 600'000'000, -1500},
      {kSecond, 99'500'000, 0},
  };
  for (const auto& tc : cases)
    EXPECT_EQ(Timestamp::from_unix(tc.seconds, tc.nanos)->milliseconds_since(start), tc.millis) << tc.seconds;
}

}  // namespace
}  // namespace studio
