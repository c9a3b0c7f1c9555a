// Version-7 identifiers: form, and order with a clock that stalls or goes back.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>
#include <thread>

#include "database/uuid.hpp"

namespace studio {
namespace {

// The fixed 7 is the version digit, and [89ab] holds the two variant bits. Hex digits must be
// lower case, as mixed case would upset the text order.
const std::regex kForm("[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

// The first 12 hex digits are the 48-bit millisecond; the dash at index 8 is skipped. 1000 is
// 0x3e8, so such an identifier starts with 00000000-03e8.
std::uint64_t millis_of(const std::string& id) {
  return std::stoull(id.substr(0, 8) + id.substr(9, 4), nullptr, 16);
}

TEST(UuidV7, EachIdentifierSortsAfterTheOneBefore) {
  struct Case {
    const char* label;
    std::vector<std::uint64_t> clock;  // what the clock shows at each call
    std::vector<std::uint64_t> millis; // the millisecond each identifier carries
  };
  const Case cases[] = {
      {"same millisecond", {1000, 1000, 1000}, {1000, 1000, 1000}},
      {"clock set back", {5000, 4000, 3000}, {5000, 5000, 5000}},
      {"clock forward again", {5000, 4000, 5001}, {5000, 5000, 5001}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.label);
    std::size_t tick = 0;
    // A counter seed near its top makes a wrong increment show as a smaller identifier.
    UuidV7Generator generator([&] { return tc.clock[tick++]; },
                              [] { return UuidV7Generator::kCounterSeedLimit - 1; });
    std::string previous;
    for (std::size_t i = 0; i < tc.clock.size(); ++i) {
      auto id = generator.next();
      EXPECT_TRUE(std::regex_match(id, kForm)) << id;
      EXPECT_EQ(millis_of(id), tc.millis[i]) << id;
      // The first round compares with an empty string, which sorts before any identifier.
      EXPECT_GT(id, previous);
      previous = id;
    }
  }
}

// The generator starts in millisecond 1000 with its counter at the limit minus 2. One more
// identifier fits below the limit; the next one moves to 1001 although the clock still shows 1000.
TEST(UuidV7, SpentCounterBorrowsTheNextMillisecond) {
  UuidV7Generator generator([] { return std::uint64_t{1000}; }, [] { return std::uint64_t{0}; },
                            {1000, UuidV7Generator::kCounterLimit - 2});
  auto last_of_millisecond = generator.next();
  auto borrowed = generator.next();
  EXPECT_EQ(millis_of(last_of_millisecond), 1000u);
  EXPECT_EQ(millis_of(borrowed), 1001u);
  EXPECT_GT(borrowed, last_of_millisecond);
}

TEST(UuidV7, ProcessWideGeneratorIsOrderedAcrossThreads) {
  constexpr int kThreads = 4, kEach = 2000;
  std::vector<std::vector<std::string>> made(kThreads);
  std::vector<std::thread> threads;
  // Each thread appends only to its own vector, and the outer vector is sized beforehand, so the
  // test needs no lock.
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) made[t].push_back(new_uuid_v7());
    });
  for (auto& th : threads) th.join();
  std::set<std::string> all;
  for (const auto& ids : made) {
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
    all.insert(ids.begin(), ids.end());
  }
  // is_sorted accepts equal neighbours; the set drops duplicates, so a size of 8000 shows that no
  // identifier was made twice, within a thread or across them.
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_TRUE(std::regex_match(*all.begin(), kForm));
}

}  // namespace
}  // namespace studio
