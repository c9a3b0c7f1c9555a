// What the kiosk's supervisor decides when its program ended: a quit or a stop signal ends the
// kiosk for good, any other end brings it back, always, after a pause that doubles with the
// deaths in a row and starts over once the program has lived a while.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "services/process/comeback_pauses.hpp"

namespace studio {
namespace {

using namespace std::chrono_literals;
using Clock = ComebackPauses::Clock;

// Wait statuses as waitpid gives them.
int exited(int code) { return (code & 0xff) << 8; }
int signalled(int number) { return number & 0x7f; }

TEST(ComebackDecision, OnlyAnEndWithoutQuitOrStopComesBack) {
  struct Case {
    const char* what;
    ProgramEnd end;
    bool come_back;
    const char* line_holds;
    int exit_status;
  };
  const Case cases[] = {
      {"killed by the out-of-memory killer", {signalled(SIGKILL), false, 0}, true, "(killed by SIGKILL)", 137},
      {"WebKit's abort", {signalled(SIGABRT), false, 0}, true, "(aborted (SIGABRT))", 134},
      {"WebKit's fatal error through GLib", {signalled(SIGTRAP), false, 0}, true, "(ended by SIGTRAP)", 133},
      {"a crash", {signalled(SIGSEGV), false, 0}, true, "(ended by SIGSEGV)", 139},
      {"an exit without its loop's end", {exited(101), false, 0}, true, "(exit status 101)", 101},
      {"an orderly quit", {exited(0), true, 0}, false, "The studio quit (exit status 0)", 0},
      {"a quit whose teardown crashed", {signalled(SIGSEGV), true, 0}, false, "The studio quit", 139},
      {"TERM, then killed before it could quit", {signalled(SIGKILL), false, SIGTERM}, false,
       "told to stop (SIGTERM) and ended (killed by SIGKILL)", 137},
      {"INT", {exited(0), false, SIGINT}, false, "told to stop (SIGINT)", 0},
      {"HUP", {signalled(SIGHUP), false, SIGHUP}, false, "told to stop (SIGHUP)", 129},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ComebackPauses pauses;
    const auto now = Clock::now();
    const auto decision = decide_comeback(c.end, pauses, now);
    EXPECT_EQ(decision.come_back, c.come_back);
    EXPECT_NE(decision.line.find(c.line_holds), std::string::npos) << decision.line;
    EXPECT_EQ(supervisor_exit_status(c.end), c.exit_status);
    // Only a comeback is counted: the next death is the first of its streak or the second.
    EXPECT_EQ(pauses.record(now).streak, c.come_back ? 2u : 1u);
  }
}

TEST(ComebackDecision, ThePauseDoublesUpToAFewMinutesNeverGivesUpAndStartsOverAfterACalm) {
  const auto start = Clock::now();
  const ProgramEnd killed{signalled(SIGKILL), false, 0};
  struct Step {
    std::chrono::seconds at;  // the death, from the first
    std::chrono::milliseconds pause;
    const char* line_holds;
  };
  // Deaths in a row, each soon after the comeback before; then one after the program lived ten
  // minutes, which starts over, and one just short of that, which does not.
  const Step steps[] = {
      {0s, 1s, "it starts again in 1 s, once what it ran is stopped (death 1 in a row)"},
      {5s, 2s, "in 2 s"},          {10s, 4s, "in 4 s"},     {20s, 8s, "in 8 s"},     {30s, 16s, "in 16 s"},
      {60s, 32s, "in 32 s"},       {100s, 64s, "in 64 s"},  {200s, 128s, "in 128 s"},
      {400s, 180s, "in 3 min, once what it ran is stopped (death 9 in a row)"},
      {650s, 180s, "(death 10 in a row)"}, {1000s, 180s, "(death 11 in a row)"},
      {1600s, 1s, "in 1 s, once what it ran is stopped (death 1 in a row)"},
      {2199s, 2s, "(death 2 in a row)"},
  };
  ComebackPauses pauses;
  for (const auto& step : steps) {
    SCOPED_TRACE("death at " + std::to_string(step.at.count()) + " s");
    const auto decision = decide_comeback(killed, pauses, start + step.at);
    EXPECT_TRUE(decision.come_back) << decision.line;
    EXPECT_EQ(decision.pause, step.pause);
    EXPECT_NE(decision.line.find(step.line_holds), std::string::npos) << decision.line;
  }
}

TEST(ComebackDecision, TheTestHookShortensEveryPauseAndOnlyShortens) {
  struct Case {
    const char* text;
    std::optional<std::chrono::milliseconds> first;
  };
  const Case cases[] = {
      {nullptr, std::nullopt}, {"", std::nullopt},   {"50", 50ms},           {"1000", 1000ms},
      {"1001", std::nullopt},  {"0", std::nullopt},  {"-5", std::nullopt},   {"50ms", std::nullopt},
      {" 50", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "(unset)");
    EXPECT_EQ(first_comeback_pause_from(c.text), c.first);
  }
  // The longest in proportion: 50 ms grows to 9 s as 1 s grows to 3 min.
  ComebackPauses pauses(50ms);
  const auto start = Clock::now();
  const std::chrono::milliseconds expected[] = {50ms, 100ms, 200ms, 400ms, 800ms, 1600ms, 3200ms, 6400ms, 9000ms, 9000ms};
  for (std::size_t i = 0; i < std::size(expected); ++i)
    EXPECT_EQ(pauses.record(start + std::chrono::seconds(i)).pause, expected[i]) << "death " << i + 1;
  EXPECT_EQ(describe_pause(50ms), "50 ms");
  EXPECT_EQ(describe_pause(1600ms), "1600 ms");
}

}  // namespace
}  // namespace studio
