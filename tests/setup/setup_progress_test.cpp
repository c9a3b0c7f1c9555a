/*
 * Drives the setup progress record through begin, record, snapshot and finish, and checks what a
 * poll would see in between. Most of the tests use the record alone and read its state through
 * snapshots; the last one goes through an application with a headless shell, where a callback can
 * feed the record, emit a shell event, or both. Steps count only while an operation runs, so begin
 * has to succeed before a step can change anything. Where step start times matter, a clock moved
 * by hand replaces the real one.
 */
#include <gtest/gtest.h>

#include "core/application.hpp"
#include "services/setup/setup_progress.hpp"
#include "shell/headless/headless_shell.hpp"
#include "support/support.hpp"

namespace studio {
namespace {

using namespace std::chrono;

// A clock the test moves by hand.
struct ManualClock {
  system_clock::time_point now = system_clock::time_point(milliseconds(1'000'000));
  // The returned callable keeps a pointer to this object, so the clock must outlive the record
  // that uses it.
  SetupProgressRecord::Clock fn() {
    return [this] { return now; };
  }
};

// Comparing the whole dump as text pins the key order and the explicit nulls as well as the
// values.
TEST(SetupProgressRecord, InitialPollShowsNothingRunning) {
  SetupProgressRecord record;
  Json json = write_json(record.snapshot());
  EXPECT_EQ(json.dump(), R"({"running":false,"action":null,"step":null,"status":null,"percent":0,"message":null,)"
                         R"("error":null,"startedAt":null,"stepStartedAt":null,"log":[]})");
}

// The start time moves only when a started record names a new step. The extract error arrives at
// t0 + 50 and still shows t0 + 40, the start of verify.
TEST(SetupProgressRecord, StepsSetPercentStatusAndStepTimes) {
  ManualClock clock;
  SetupProgressRecord record(clock.fn());
  ASSERT_TRUE(record.begin("repair"));
  struct Row {
    SetupProgress progress;
    std::uint8_t percent;
    std::uint64_t step_started_at;
  };
  const std::uint64_t t0 = 1'000'000;
  // Each row advances the clock by 10 ms before the record is applied.
  const Row rows[] = {
      {{"download", "started", "Downloading"}, 7, t0 + 10},
      {{"download", "started", "again"}, 7, t0 + 10},  // same step keeps its start
      {{"download", "success", std::nullopt}, 20, t0 + 10},
      {{"verify", "started", "Verifying"}, 20, t0 + 40},  // not in the table
      {{"extract", "error", "bad"}, 20, t0 + 40},
      {{"protobuf", "started", std::nullopt}, 20, t0 + 60},
      {{"protobuf", "success", "bundled"}, 97, t0 + 60},
      {{"Deps", "success", std::nullopt}, 97, t0 + 60},  // case-sensitive
      {{"deps", "started", std::nullopt}, 97, t0 + 90},  // never backwards
  };
  for (const auto& row : rows) {
    // Advancing first puts row n at t0 + 10n, so verify, the fourth row, starts at t0 + 40.
    clock.now += milliseconds(10);
    record.record(row.progress);
    auto s = record.snapshot();
    SCOPED_TRACE(row.progress.step + "/" + row.progress.status);
    EXPECT_EQ(s.percent, row.percent);
    EXPECT_EQ(s.step, row.progress.step);
    EXPECT_EQ(s.status, row.progress.status);
    EXPECT_EQ(s.message, row.progress.message);
    EXPECT_EQ(s.step_started_at, row.step_started_at);
  }
}

TEST(SetupProgressRecord, LogKeepsTheNewest2000LinesAndTouchesNothingElse) {
  SetupProgressRecord record;
  record.record({"log", "log", "before begin"});
  ASSERT_TRUE(record.begin("update"));
  record.record({"deps", "started", "Installing"});
  for (int i = 1; i <= 2001; ++i) record.record({"log", "log", "line " + std::to_string(i)});
  record.record({"log", "log", std::nullopt});
  auto s = record.snapshot();
  ASSERT_EQ(s.log.size(), 2000u);
  EXPECT_EQ(s.log.front(), "line 2");
  EXPECT_EQ(s.log.back(), "line 2001");
  EXPECT_EQ(s.step, "deps");
  EXPECT_EQ(s.status, "started");
  EXPECT_EQ(s.message, "Installing");
  EXPECT_EQ(s.percent, 52);
}

TEST(SetupProgressRecord, OneOperationAtATimeAndItsOutcomeStays) {
  SetupProgressRecord record;
  record.record({"download", "started", "ignored while idle"});
  EXPECT_EQ(record.snapshot().step, std::nullopt);

  ASSERT_TRUE(record.begin("repair"));
  // The refused begin must leave the running operation alone, so the action is still repair
  // afterwards.
  auto second = record.begin("update");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "A desktop runtime operation is already running.");
  EXPECT_EQ(record.snapshot().action, "repair");

  record.record({"deps", "started", "Installing"});
  // A failure puts its text in both error and message but keeps the step and percent reached,
  // which shows where the operation stopped.
  record.finish(std::unexpected(std::string("uv failed")));
  auto failed = record.snapshot();
  EXPECT_FALSE(failed.running);
  EXPECT_EQ(failed.status, "error");
  EXPECT_EQ(failed.error, "uv failed");
  EXPECT_EQ(failed.message, "uv failed");
  EXPECT_EQ(failed.step, "deps");
  EXPECT_EQ(failed.percent, 52);

  ASSERT_TRUE(record.begin("update"));
  auto fresh = record.snapshot();
  EXPECT_EQ(fresh.percent, 0);
  EXPECT_EQ(fresh.error, std::nullopt);
  EXPECT_TRUE(fresh.log.empty());
  // This success stands at 97 percent; finish raises it to 100 and renames the step, yet keeps the
  // last message.
  record.record({"protobuf", "success", "last message"});
  record.finish({});
  auto done = record.snapshot();
  EXPECT_FALSE(done.running);
  EXPECT_EQ(done.percent, 100);
  EXPECT_EQ(done.step, "complete");
  EXPECT_EQ(done.status, "success");
  EXPECT_EQ(done.error, std::nullopt);
  EXPECT_EQ(done.message, "last message");
}

TEST(SetupProgressCallbacks, DesktopCallbackRecordsAndEmitsExtrasOnlyEmits) {
  HeadlessShell shell(std::nullopt);
  Application app(shell);
  ASSERT_TRUE(LocalSetupService::begin_desktop_setup(app, "repair"));
  auto runtime = LocalSetupService::desktop_runtime_callback(app);
  auto extras = LocalSetupService::desktop_extras_callback(app);
  LocalSetupService::emit_step(runtime, "venv", "started", "Creating virtual environment");
  // Had this reached the record, the poll would show deps at 52 percent instead of venv at 40.
  LocalSetupService::emit_step(extras, "deps", "started", std::nullopt);
  // Polled before finish, which would replace the step with complete.
  auto polled = LocalSetupService::desktop_setup_progress(app);
  LocalSetupService::finish_desktop_setup(app, {});
  EXPECT_EQ(polled.step, "venv");
  EXPECT_EQ(polled.percent, 40);

  auto events = shell.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "setup:progress");
  EXPECT_EQ(events[0].payload.dump(), R"({"step":"venv","status":"started","message":"Creating virtual environment"})");
  EXPECT_EQ(events[1].name, "setup:desktop-extras-progress");
  EXPECT_EQ(events[1].payload.dump(), R"({"step":"deps","status":"started","message":null})");
}

}  // namespace
}  // namespace studio
