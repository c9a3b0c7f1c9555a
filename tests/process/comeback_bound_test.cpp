// What the kiosk's supervisor decides when its program ended: a quit or a stop signal ends the
// kiosk for good, any other end brings it back, at most five times within ten minutes.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "services/process/comeback_bound.hpp"

namespace studio {
namespace {

using namespace std::chrono_literals;
using Clock = ComebackBound::Clock;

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
    ComebackBound bound;
    const auto decision = decide_comeback(c.end, bound, Clock::now());
    EXPECT_EQ(decision.come_back, c.come_back);
    EXPECT_NE(decision.line.find(c.line_holds), std::string::npos) << decision.line;
    EXPECT_EQ(supervisor_exit_status(c.end, false), c.exit_status);
    // Only a comeback is counted.
    EXPECT_EQ(bound.recent(Clock::now()), c.come_back ? 1u : 0u);
  }
}

TEST(ComebackDecision, FiveComebacksWithinTenMinutesThenItStaysDown) {
  const auto start = Clock::now();
  const ProgramEnd killed{signalled(SIGKILL), false, 0};
  struct Step {
    std::chrono::seconds at;
    bool come_back;
  };
  // Five in the first minutes; the sixth is refused, and so is one just before the first
  // falls out of the span; once it has, one more comes back.
  const Step steps[] = {{0s, true},   {30s, true},  {60s, true},  {90s, true}, {120s, true},
                        {150s, false}, {599s, false}, {600s, true}, {601s, false}};
  ComebackBound bound;
  for (const auto& step : steps) {
    SCOPED_TRACE("at " + std::to_string(step.at.count()) + " s");
    const auto decision = decide_comeback(killed, bound, start + step.at);
    EXPECT_EQ(decision.come_back, step.come_back) << decision.line;
    if (!step.come_back) {
      EXPECT_NE(decision.line.find("after coming back 5 times within 10 minutes; it stays down"), std::string::npos)
          << decision.line;
      // It fails, so a service manager's restart on failure takes over.
      EXPECT_EQ(supervisor_exit_status(killed, true), 1);
    }
  }
  EXPECT_EQ(bound.recent(start + 601s), 5u);
}

}  // namespace
}  // namespace studio
