// The notice a kiosk that came back shows once: that the studio died and was started again,
// and what the dead studio's watcher stopped, as its record names it.
#include <gtest/gtest.h>

#include "services/process/comeback_notice.hpp"

namespace studio {
namespace {

TEST(ComebackNotice, SaysWhatTheDeathStoppedAndIsTakenOnce) {
  struct Case {
    const char* what;
    std::optional<std::vector<std::string>> stopped;
    const char* text;
  };
  const Case cases[] = {
      {"no record (the watcher did not write one)", std::nullopt,
       "The studio stopped unexpectedly and was started again."},
      {"nothing ran", std::vector<std::string>{},
       "The studio stopped unexpectedly and was started again. No robot operation was running."},
      {"the host", std::vector<std::string>{"the robot host"},
       "The studio stopped unexpectedly and was started again. Stopped: the robot host."},
      {"the host and its bridge", std::vector<std::string>{"the robot host", "manual drive"},
       "The studio stopped unexpectedly and was started again. Stopped: the robot host and manual drive."},
      {"three", std::vector<std::string>{"the robot host", "manual drive", "the calibration"},
       "The studio stopped unexpectedly and was started again. Stopped: the robot host, manual drive and the "
       "calibration."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(comeback_notice_text(c.stopped), c.text);
  }
  EXPECT_EQ(take_comeback_notice(), std::nullopt) << "a first start has none";
  hold_comeback_notice("held");
  EXPECT_EQ(take_comeback_notice(), "held");
  EXPECT_EQ(take_comeback_notice(), std::nullopt) << "a page loaded again is not told twice";
}

// The screen while the kiosk waits to come back: what the record says once it is there, and a
// countdown rounded up, so "in 0 seconds" never shows while the pause still runs.
TEST(ComebackNotice, ThePauseScreenSaysWhatWasStoppedAndWhenTheStudioStartsAgain) {
  using namespace std::chrono_literals;
  struct Case {
    const char* what;
    std::optional<std::vector<std::string>> stopped;
    std::chrono::milliseconds left;
    const char* at;
    const char* text;
  };
  const Case cases[] = {
      {"the record not written yet", std::nullopt, 16000ms, "10:42:05",
       "The studio stopped unexpectedly. What it ran is being stopped. It starts again in 16 seconds (at 10:42:05)."},
      {"the host and its bridge", std::vector<std::string>{"the robot host", "manual drive"}, 15001ms, "10:42:05",
       "The studio stopped unexpectedly. Stopped: the robot host and manual drive. It starts again in 16 seconds (at "
       "10:42:05)."},
      {"nothing ran, the last moment", std::vector<std::string>{}, 1ms, "10:42:05",
       "The studio stopped unexpectedly. No robot operation was running. It starts again in 1 second (at 10:42:05)."},
      {"no time of day", std::vector<std::string>{}, 3000ms, "",
       "The studio stopped unexpectedly. No robot operation was running. It starts again in 3 seconds."},
      {"the pause over, the watcher's stops still running", std::vector<std::string>{"the robot host"}, 0ms, "10:42:05",
       "The studio stopped unexpectedly. Stopped: the robot host. It starts again in a moment."},
      {"past the pause", std::nullopt, -2500ms, "",
       "The studio stopped unexpectedly. What it ran is being stopped. It starts again in a moment."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(comeback_pause_text(c.stopped, c.left, c.at), c.text);
  }
}

}  // namespace
}  // namespace studio
