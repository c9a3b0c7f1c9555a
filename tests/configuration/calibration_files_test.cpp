/*
 * Runs the calibration commands and compares both the reply and the files left in the cache
 * directory. A robot's file lies under robots/ in a directory for its type, while the two leader
 * files lie in one fixed directory for teleoperators. Reading a robot's file creates it when it is
 * absent, whereas asking for a modification time or for the teleoperator status only looks. Table
 * cases that put down files first clear or overwrite the earlier ones, because they share one
 * cache directory.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "invoke_fixture.hpp"

namespace studio::test_support {
namespace {
namespace fs = std::filesystem;

// Sets a file's modification time to `millis` after the epoch.
void set_mtime(const fs::path& path, std::uint64_t millis) {
  // Entry 0 is the access time and entry 1 the modification time. 1700000000123 becomes 1700000000
  // s and 123000999 ns; the extra 999 ns must vanish again when the command replies in whole
  // milliseconds.
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(millis / 1000);
  times[0].tv_nsec = times[1].tv_nsec = static_cast<long>((millis % 1000) * 1000000 + 999);
  // A failed assertion here leaves only this helper; the calling test is marked as failed but goes
  // on.
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Gives the places where the commands are expected to keep their files, so a test can put a file
// there beforehand or look at it afterwards.
class CalibrationFilesTest : public InvokeFixture {
 protected:
  fs::path robots_dir() const { return cache_dir() / "calibration" / "robots"; }
  fs::path leader_dir() const { return cache_dir() / "calibration" / "teleoperators" / "tandrell_leader"; }
};

TEST_F(CalibrationFilesTest, MissingFileIsCreatedEmptyAndThenHasAModificationTime) {
  const std::string args = R"({"robotType":"tandrell","nickname":"bot"})";
  auto before = invoke("get_calibration_modified_at", args);
  ASSERT_EQ(before.exit_code, 0) << before.out;
  EXPECT_EQ(before.reply, Json(nullptr));
  EXPECT_FALSE(fs::exists(robots_dir()));

  // The first round finds no file and creates it, the second reads the one just made. The reply is
  // the same both times, so its second element does not tell a new file from an old one.
  for (int round = 0; round < 2; ++round) {
    auto read = invoke("read_calibration", args);
    ASSERT_EQ(read.exit_code, 0) << read.out;
    EXPECT_EQ(to_json_text(read.reply), "[{},true]");
    EXPECT_EQ(read_file(robots_dir() / "tandrell" / "bot.json"), "{}");
  }

  // The time is set by hand because the moment of creation is not known to the test.
  set_mtime(robots_dir() / "tandrell" / "bot.json", 1700000000123);
  auto after = invoke("get_calibration_modified_at", args);
  EXPECT_EQ(after.reply, Json(1700000000123u));
}

TEST_F(CalibrationFilesTest, FilesReadAndWriteBackMotorFieldsExactly) {
  const fs::path file = robots_dir() / "tandrell" / "bot.json";
  // The keys are out of order and one is unknown, so the reply shows that the fields come back in
  // a fixed order and that "note" is dropped.
  write_file(file, R"({"shoulder":{"range_max":4000,"range_min":10,"homing_offset":-2047,"drive_mode":0,"id":1,"note":"x"}})");
  auto read = invoke("read_calibration", R"({"robotType":"tandrell","nickname":"bot"})");
  ASSERT_EQ(read.exit_code, 0) << read.out;
  EXPECT_EQ(to_json_text(read.reply),
            R"([{"shoulder":{"id":1,"drive_mode":0,"homing_offset":-2047,"range_min":10,"range_max":4000}},true])");

  // The first element of the reply is the calibration itself, and it goes back unchanged as the
  // argument of the write.
  auto written = invoke("write_calibration", R"({"robotType":"tandrell","nickname":"bot","calibration":)" +
                                                 to_json_text(read.reply[0]) + "}");
  ASSERT_EQ(written.exit_code, 0) << written.out;
  // The file is replaced as a whole: indented by two spaces, without a newline at the end, and no
  // longer holding the unknown key.
  EXPECT_EQ(read_file(file),
            "{\n"
            "  \"shoulder\": {\n"
            "    \"id\": 1,\n"
            "    \"drive_mode\": 0,\n"
            "    \"homing_offset\": -2047,\n"
            "    \"range_min\": 10,\n"
            "    \"range_max\": 4000\n"
            "  }\n"
            "}");
}

TEST_F(CalibrationFilesTest, DamagedFilesFailToReadAndStayAsTheyWere) {
  struct Case {
    const char* name;
    std::string content;
    const char* message_part;
  };
  // Columns count from 1 and mark where the fault became known. Column 60 is the last character of
  // -1; column 67 is the brace that closes the motor, since only there is it certain that no id
  // will follow. The offset 2147483648 is one past the largest i32.
  const Case cases[] = {
      {"negative range_min", R"({"m":{"id":1,"drive_mode":0,"homing_offset":0,"range_min":-1,"range_max":2}})",
       "invalid value: integer `-1`, expected u32 at line 1 column 60"},
      {"offset beyond i32", R"({"m":{"id":1,"drive_mode":0,"homing_offset":2147483648,"range_min":1,"range_max":2}})",
       "expected i32"},
      {"motor without id", R"({"m":{"drive_mode":0,"homing_offset":0,"range_min":1,"range_max":2}})",
       "missing field `id` at line 1 column 67"},
      {"repeated key in a motor", R"({"m":{"id":1,"id":2,"drive_mode":0,"homing_offset":0,"range_min":1,"range_max":2}})",
       "duplicate field `id`"},
      {"not an object", "[]", "invalid type: sequence, expected a map"},
      {"not json", "{", "parse error"},
  };
  const fs::path file = robots_dir() / "so" / "bot.json";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(file, c.content);
    auto read = invoke("read_calibration", R"({"robotType":"so","nickname":"bot"})");
    EXPECT_EQ(read.exit_code, 1);
    ASSERT_TRUE(read.reply.is_string()) << read.out;
    EXPECT_TRUE(read.reply.get<std::string>().starts_with("Failed to parse calibration file: ")) << read.reply;
    // The search runs over the raw output, where the message is a quoted JSON string, so a part
    // containing double quotes would have to be written escaped.
    EXPECT_NE(read.out.find(c.message_part), std::string::npos) << read.out;
    // A damaged file must not be treated like a missing one, which would be replaced by an empty
    // calibration.
    EXPECT_EQ(read_file(file), c.content);
  }
}

TEST_F(CalibrationFilesTest, FileNamesComeFromTheNicknameAndAreChecked) {
  struct Case {
    const char* args;
    const char* file;     // relative to robots/, when the call succeeds
    const char* message;  // when it fails
  };
  // The type loses blanks at both ends, the nickname only those in front: "bot " gives "bot
  // .json", as if the name were trimmed after the extension was added. An empty nickname is
  // allowed and an empty type is not. The argument with two backslashes holds one after JSON
  // decoding, and that counts as a path separator too.
  const Case cases[] = {
      {R"({"robotType":"so","nickname":""})", "so/.json", nullptr},
      {R"({"robotType":" so ","nickname":"bot "})", "so/bot .json", nullptr},
      {R"({"robotType":"so","nickname":" bot"})", "so/bot.json", nullptr},
      {R"({"robotType":"so","nickname":"a/b"})", nullptr, "Invalid filename: path separators and null bytes are not allowed"},
      {R"({"robotType":"so","nickname":"..\\x"})", nullptr, "Invalid filename: path separators and null bytes are not allowed"},
      {R"({"robotType":"   ","nickname":"bot"})", nullptr, "robot_type cannot be empty"},
      {R"({"robotType":"..","nickname":"bot"})", nullptr, "Invalid robot_type: relative path segment is not allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    fs::remove_all(cache_dir());
    // The order matters for accepted names: the read creates the file, and the second command then
    // finds it.
    for (const char* command : {"read_calibration", "get_calibration_modified_at"}) {
      auto result = invoke(command, c.args);
      if (c.file) {
        EXPECT_EQ(result.exit_code, 0) << command << result.out;
      } else {
        EXPECT_EQ(result.reply, Json(c.message)) << command;
      }
    }
    // A refused name must leave nothing behind, not even the cache directory that was removed
    // above.
    if (c.file) EXPECT_EQ(read_file(robots_dir() / c.file), "{}");
    else EXPECT_FALSE(fs::exists(cache_dir()));
  }
}

TEST_F(CalibrationFilesTest, TeleoperatorStatusReflectsTheTwoLeaderFiles) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> left, right;  // modification times of the files present
    const char* expected;
  };
  const std::string dir = (cache_dir() / "calibration" / "teleoperators" / "tandrell_leader").string();
  // Both files are needed for isCalibrated, but one is enough for modifiedAt, which is the later
  // of the times present: 1600000000500 and 1600000009000 give 1600000009000.
  const Case cases[] = {
      {"neither", std::nullopt, std::nullopt, R"("isCalibrated":false,"leftCalibrated":false,"rightCalibrated":false,"modifiedAt":null)"},
      {"left only", 1600000000500u, std::nullopt, R"("isCalibrated":false,"leftCalibrated":true,"rightCalibrated":false,"modifiedAt":1600000000500)"},
      {"right only", std::nullopt, 1600000000700u, R"("isCalibrated":false,"leftCalibrated":false,"rightCalibrated":true,"modifiedAt":1600000000700)"},
      {"both, right later", 1600000000500u, 1600000009000u, R"("isCalibrated":true,"leftCalibrated":true,"rightCalibrated":true,"modifiedAt":1600000009000)"},
      {"both, left later", 1700000000001u, 1600000009000u, R"("isCalibrated":true,"leftCalibrated":true,"rightCalibrated":true,"modifiedAt":1700000000001)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(cache_dir());
    if (c.left) {
      // An empty object is enough here: the status counts this file as calibrated though it holds
      // no motors.
      write_file(leader_dir() / "tandrell_left.json", "{}");
      set_mtime(leader_dir() / "tandrell_left.json", *c.left);
    }
    if (c.right) {
      write_file(leader_dir() / "tandrell_right.json", "{}");
      set_mtime(leader_dir() / "tandrell_right.json", *c.right);
    }
    // A robot's own calibration beside them does not count.
    write_file(cache_dir() / "calibration" / "teleoperators" / "other" / "tandrell_left.json", "{}");
    // The nickname and the type have no influence on the answer: both requests must get the same
    // status and the same directory.
    for (const char* request : {R"({"config":{"nickname":"bot","teleop_type":"bi_tandrell_leader"}})",
                                R"({"config":{"nickname":"","teleop_type":"anything"}})"}) {
      auto result = invoke("desktop_get_teleop_calibration_status", request);
      ASSERT_EQ(result.exit_code, 0) << result.out;
      // Comparing the text rather than the parsed value also fixes the order of the keys. The path
      // is reported even when the directory does not exist, as in the first case.
      EXPECT_EQ(to_json_text(result.reply),
                "{" + std::string(c.expected) + ",\"calibrationPath\":" + to_json_text(Json(dir)) + "}");
    }
  }

  // The type must still be given, even though its value changes nothing above.
  auto missing = invoke("desktop_get_teleop_calibration_status", R"({"config":{"nickname":"bot"}})");
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_NE(missing.out.find("missing field `teleop_type`"), std::string::npos) << missing.out;
}

// Only a file that is not there counts as missing; a path that cannot be examined is an error.
TEST_F(CalibrationFilesTest, UnexaminablePathsAreErrorsNotMissingFiles) {
  fs::create_directories(robots_dir() / "so");
  // A relative target is looked up in the link's own directory, so each link points to itself.
  // Following it fails with "too many levels" instead of "not found", which is the difference this
  // test needs.
  fs::create_symlink("bot.json", robots_dir() / "so" / "bot.json");
  fs::create_directories(leader_dir());
  fs::create_symlink("tandrell_left.json", leader_dir() / "tandrell_left.json");
  const char* loop = "Too many levels of symbolic links (os error 40)";
  struct Case {
    const char* command;
    const char* args;
  };
  const Case cases[] = {
      {"read_calibration", R"({"robotType":"so","nickname":"bot"})"},
      {"get_calibration_modified_at", R"({"robotType":"so","nickname":"bot"})"},
      {"desktop_get_teleop_calibration_status", R"({"config":{"nickname":"bot","teleop_type":"t"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto result = invoke(c.command, c.args);
    EXPECT_EQ(result.exit_code, 1);
    // The reply is the bare system error, without the prefix used for files that cannot be parsed.
    EXPECT_EQ(result.reply, Json(loop));
  }
  // is_symlink looks at the link itself without following it. Had the read taken the path for a
  // missing file and written a new one over it, the link could be gone.
  EXPECT_TRUE(fs::is_symlink(robots_dir() / "so" / "bot.json"));
}

}  // namespace
}  // namespace studio::test_support
