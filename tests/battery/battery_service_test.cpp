#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "modules/status/services/battery/battery_service.hpp"
#include "support/support.hpp"

namespace studio {
namespace {

using namespace std::chrono_literals;
using studio::test_support::read_lines;
using studio::test_support::ScopedEnv;
using studio::test_support::TempDir;
using studio::test_support::write_file;
using studio::test_support::write_script;

// A project root whose fake battery program prints reading.json from its working directory
// (the fork directory) and notes every run in runs.log there.
class BatteryFixture : public ::testing::Test {
 protected:
  BatteryFixture() : root_env_("TANDRELL_PROJECT_ROOT", root_.path().string()) {
    fork_ = root_.path() / "modules" / "lerobot-halvex";
    program_ = fork_ / ".venv" / "bin" / "tandrell-battery";
    write_program("#!/bin/sh\necho run >> runs.log\ncat reading.json\n");
  }

  void write_program(const std::string& script) { write_script(program_, script); }
  void set_reading(const std::string& json) { write_file(fork_ / "reading.json", json); }
  std::size_t runs() const { return read_lines(fork_ / "runs.log").size(); }

  BatteryReader make_reader(std::chrono::milliseconds time_limit = 10s) {
    BatteryReadSettings settings;
    settings.time_limit = time_limit;
    settings.clock = [now = now_] { return *now; };
    return BatteryReader(settings);
  }
  void advance(std::chrono::milliseconds d) { *now_ += d; }

  TempDir root_;
  ScopedEnv root_env_;
  std::filesystem::path fork_;
  std::filesystem::path program_;
  std::shared_ptr<std::chrono::steady_clock::time_point> now_ =
      std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
};

constexpr const char* kHealthy80 =
    R"({"voltage":12.4,"current_a":0.8,"remaining_capacity_ah":3.2,"max_capacity_ah":6.0,"state_of_charge":80})";
constexpr const char* kSuspiciousZero =
    R"({"voltage":12.1,"current_a":0.5,"remaining_capacity_ah":0,"max_capacity_ah":5.0,"state_of_charge":0,"max_error":4,"error":"gauge reset"})";

TEST_F(BatteryFixture, ReusesAFreshReadingForFiveSeconds) {
  auto reader = make_reader();
  set_reading(R"({"voltage":12.4,"state_of_charge":80})");
  auto first = reader.get_battery_data();
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(first->state_of_charge, 80);
  EXPECT_EQ(first->error, std::nullopt);

  set_reading(R"({"voltage":12.3,"state_of_charge":79})");
  advance(3s);
  EXPECT_EQ(reader.get_battery_data()->state_of_charge, 80);
  advance(2s);  // exactly 5 s old: still fresh
  EXPECT_EQ(reader.get_battery_data()->state_of_charge, 80);
  EXPECT_EQ(runs(), 1u);

  advance(1s);
  EXPECT_EQ(reader.get_battery_data()->state_of_charge, 79);
  EXPECT_EQ(runs(), 2u);
}

struct MendCase {
  const char* name;
  std::chrono::seconds reliable_age;  // how long before the zero reading the 80 % one was accepted
  int expected_state_of_charge;
  double expected_remaining;
};

TEST_F(BatteryFixture, MendsAZeroAtHealthyVoltageFromARecentReliableReading) {
  const MendCase cases[] = {
      {"accepted 60 s earlier", 60s, 80, 3.2},
      {"accepted exactly 120 s earlier", 120s, 80, 3.2},
      {"accepted 121 s earlier", 121s, 0, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reader = make_reader();
    set_reading(kHealthy80);
    ASSERT_TRUE(reader.get_battery_data().has_value());
    auto stored = reader.cached();
    advance(c.reliable_age);

    set_reading(kSuspiciousZero);
    auto result = reader.get_battery_data();
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result->state_of_charge, c.expected_state_of_charge);
    EXPECT_DOUBLE_EQ(result->voltage, 12.1);
    EXPECT_DOUBLE_EQ(result->current_a, 0.5);
    EXPECT_DOUBLE_EQ(result->remaining_capacity_ah, c.expected_remaining);
    EXPECT_DOUBLE_EQ(result->max_capacity_ah, 5.0);  // the new value is positive, so it stays
    EXPECT_EQ(result->max_error, 4);
    EXPECT_EQ(result->error, std::optional<std::string>("gauge reset"));

    // Neither the mended nor the raw zero reading replaces the trusted one.
    auto after = reader.cached();
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->data, stored->data);
    EXPECT_EQ(after->stored_at, stored->stored_at);
  }
}

TEST_F(BatteryFixture, AcceptsZeroAtLowOrExactThresholdVoltage) {
  auto reader = make_reader();
  set_reading(kHealthy80);
  ASSERT_TRUE(reader.get_battery_data().has_value());
  advance(10s);
  set_reading(R"({"voltage":11.5,"state_of_charge":0})");
  auto at_threshold = reader.get_battery_data();
  ASSERT_TRUE(at_threshold.has_value());
  EXPECT_EQ(at_threshold->state_of_charge, 0);
  EXPECT_DOUBLE_EQ(reader.cached()->data.voltage, 11.5);

  // The cached zero is not reliable: a later suspicious zero is returned as it came.
  advance(10s);
  set_reading(kSuspiciousZero);
  EXPECT_EQ(reader.get_battery_data()->state_of_charge, 0);
  EXPECT_EQ(reader.get_last_reliable_battery_data(), std::nullopt);
}

TEST_F(BatteryFixture, ErrorsLeaveTheCacheAlone) {
  struct ErrorCase {
    const char* name;
    const char* script;
    const char* expected_prefix;
    bool whole_message = false;
  };
  const ErrorCase cases[] = {
      {"non-zero exit keeps stderr untrimmed", "#!/bin/sh\nprintf ' gauge offline\\n' >&2\nexit 3\n",
       "tandrell-battery failed:  gauge offline\n", true},
      {"killed by a signal", "#!/bin/sh\nkill -9 $$\n", "tandrell-battery failed: ", true},
      {"stdout not UTF-8", "#!/bin/sh\nprintf '{\"voltage\":12.0,\\377}'\n", "Failed to read script output: "},
      {"log line before the reading", "#!/bin/sh\necho 'reading gauge'\ncat reading.json\n",
       "Failed to parse battery data: "},
      {"missing voltage", "#!/bin/sh\necho '{\"state_of_charge\":50}'\n",
       "Failed to parse battery data: missing field `voltage`", true},
      {"empty output", "#!/bin/sh\nexit 0\n", "Failed to parse battery data: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reader = make_reader();
    write_program("#!/bin/sh\ncat reading.json\n");
    set_reading(kHealthy80);
    ASSERT_TRUE(reader.get_battery_data().has_value());
    auto before = reader.cached();
    advance(6s);

    write_program(c.script);
    auto result = reader.get_battery_data();
    ASSERT_FALSE(result.has_value());
    if (c.whole_message) EXPECT_EQ(result.error(), c.expected_prefix);
    else EXPECT_EQ(result.error().rfind(c.expected_prefix, 0), 0u) << result.error();
    EXPECT_EQ(reader.cached()->stored_at, before->stored_at);
  }
}

TEST_F(BatteryFixture, StartAndPathFailures) {
  auto reader = make_reader();
  std::filesystem::remove(program_);
  auto missing = reader.get_battery_data();
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "Failed to execute tandrell-battery: No such file or directory (os error 2)");

  ScopedEnv no_root("TANDRELL_PROJECT_ROOT", (root_.path() / "nowhere").string());
  auto no_fork = reader.get_battery_data();
  ASSERT_FALSE(no_fork.has_value());
  EXPECT_EQ(no_fork.error().rfind("Project root not found. Expected modules/lerobot-halvex in one of: ", 0), 0u)
      << no_fork.error();
}

TEST_F(BatteryFixture, TimeLimitFallsBackToACachedReadingOfAnyAge) {
  // Long enough that the reading in between finishes on a loaded machine; the hanging
  // program outlives it by far, so only the limit can end that call.
  auto reader = make_reader(10s);
  write_program("#!/bin/sh\nexec sleep 120\n");
  auto started = std::chrono::steady_clock::now();
  auto nothing_cached = reader.get_battery_data();
  ASSERT_FALSE(nothing_cached.has_value());
  EXPECT_EQ(nothing_cached.error(), "tandrell-battery timed out after 10s");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 100s);

  write_program("#!/bin/sh\ncat reading.json\n");
  set_reading(kHealthy80);
  ASSERT_TRUE(reader.get_battery_data().has_value());
  advance(1h);
  write_program("#!/bin/sh\nexec sleep 120\n");
  auto stale = reader.get_battery_data();
  ASSERT_TRUE(stale.has_value()) << stale.error();
  EXPECT_EQ(stale->state_of_charge, 80);
}

// The limit is on the program: a helper it leaves running with its output open does not turn
// a finished reading into a time-out.
TEST_F(BatteryFixture, AHelperLeftHoldingTheOutputDoesNotHoldTheReading) {
  // The helper outlives the limit, so a reading held by it can only end as a time-out.
  auto reader = make_reader(20s);
  write_program("#!/bin/sh\ncat reading.json\n(sleep 40; echo late) &\nexit 0\n");
  set_reading(kHealthy80);
  auto result = reader.get_battery_data();
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->state_of_charge, 80);
}

TEST(BatteryTimeLimitTest, WritesTheLimitAsTheMessageShowsIt) {
  EXPECT_EQ(format_time_limit(std::chrono::seconds(10)), "10s");
  EXPECT_EQ(format_time_limit(std::chrono::milliseconds(300)), "300ms");
  EXPECT_EQ(format_time_limit(std::chrono::milliseconds(1500)), "1500ms");
}

// A program that writes far more than a pipe holds before its reading must still finish: its
// output is read while it runs.
TEST_F(BatteryFixture, ChattyProgramDoesNotStallUntilTheLimit) {
  // A program whose output is not drained blocks on the full pipe until the limit.
  auto reader = make_reader(60s);
  write_program(
      "#!/bin/sh\n"
      "i=0; while [ $i -lt 4000 ]; do echo 'gauge: polling cell voltages and temperatures ........' >&2; "
      "i=$((i+1)); done\n"
      "head -c 300000 /dev/zero | tr '\\0' ' '\n"
      "cat reading.json\n");
  set_reading(kHealthy80);
  auto result = reader.get_battery_data();
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->state_of_charge, 80);
}

}  // namespace
}  // namespace studio
