/*
 * Renames a robot inside a throwaway HOME and checks which calibration files follow it. Each case
 * fills a leader and a robot directory with files whose content is their own name, calls
 * rename_nickname_references, then reads the contents back, so a moved file can be told from one
 * that stayed.
 */
#include <gtest/gtest.h>

#include "services/robot_files/robot_files_service.hpp"
#include "support/support.hpp"

namespace studio::test_support {
namespace {
namespace fs = std::filesystem;

// The operator's leader-arm files stay where they are whichever nickname a robot is renamed
// from or to; the same names elsewhere follow the robot.
TEST(CalibrationRename, LeaderArmFilesAreNeverMoved) {
  struct Case {
    const char* from;
    const char* to;
  };
  const Case cases[] = {{"tandrell_left", "bot"}, {"tandrell_right", "bot"}, {"bot", "tandrell_left"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
    TempDir home;
    ScopedEnv env("HOME", home.path().string());
    fs::path calibration = home.path() / ".cache" / "huggingface" / "lerobot" / "calibration";
    fs::path leader = calibration / "teleoperators" / "tandrell_leader";
    fs::path robots = calibration / "robots" / "tandrell";
    for (const char* name : {"tandrell_left", "tandrell_right", "bot"}) {
      // The target name is left free in both directories, so a file found under it afterwards came
      // from the rename. For tandrell_left -> bot, bot.json must then hold "tandrell_left" among
      // the robots and not exist among the leaders.
      if (std::string(name) == c.to) continue;
      write_file(leader / (std::string(name) + ".json"), name);
      write_file(robots / (std::string(name) + ".json"), name);
    }

    ASSERT_TRUE(RobotFilesService::rename_nickname_references(c.from, c.to));

    for (const char* name : {"tandrell_left", "tandrell_right", "bot"})
      if (std::string(name) != c.to) { EXPECT_EQ(read_file(leader / (std::string(name) + ".json")), name) << name; }
    EXPECT_FALSE(fs::exists(leader / (std::string(c.to) + ".json")));
    EXPECT_FALSE(fs::exists(robots / (std::string(c.from) + ".json")));
    EXPECT_EQ(read_file(robots / (std::string(c.to) + ".json")), c.from);
  }
}

}  // namespace
}  // namespace studio::test_support
