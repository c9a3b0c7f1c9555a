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

}  // namespace
}  // namespace studio
