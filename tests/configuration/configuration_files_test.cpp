/*
 * Checks how a robot's two JSON files, config.json and remote_config.json, are created, read,
 * repaired and written. Most tests use `invoke`, which runs the command tool as a child process
 * with a temporary HOME, then compare the exit code, the reply, stderr and the bytes on disk. Two
 * tests call the C++ classes directly, to fix the clock value or lower a process limit. The files
 * differ on damage: an unparsable remote config is backed up and recreated, while an unparsable
 * config.json is reported and left as it is.
 */
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <gtest/gtest.h>

#include "invoke_fixture.hpp"
#include "modules/control/services/configuration/config_files.hpp"
#include "modules/control/services/configuration/robot_file.hpp"

namespace studio::test_support {
namespace {
namespace fs = std::filesystem;

// Compared byte for byte with the file on disk, so the two-space indentation, the key order and
// the absence of a final newline all matter.
const std::string kDefaultConfigFile =
    "{\n"
    "  \"leader_arms\": {\n"
    "    \"main\": {\n"
    "      \"port\": \"COM18\"\n"
    "    }\n"
    "  },\n"
    "  \"follower_arms\": {\n"
    "    \"main\": {\n"
    "      \"port\": \"COM21\"\n"
    "    }\n"
    "  },\n"
    "  \"cameras\": {\n"
    "    \"main\": {\n"
    "      \"type\": \"opencv\",\n"
    "      \"camera_index\": 0,\n"
    "      \"fps\": 30,\n"
    "      \"width\": 640,\n"
    "      \"height\": 480,\n"
    "      \"color_mode\": \"rgb\"\n"
    "    }\n"
    "  }\n"
    "}";

const std::string kDefaultRemoteConfigFile =
    "{\n"
    "  \"remote_ip\": \"\",\n"
    "  \"remote_port\": \"22\",\n"
    "  \"left_arm_port\": \"COM3\",\n"
    "  \"right_arm_port\": \"COM8\",\n"
    "  \"keyboard\": \"keyboard\",\n"
    "  \"fps\": 30,\n"
    "  \"display_data\": false,\n"
    "  \"record_rollout_data\": true\n"
    "}";

// Directory iteration has no defined order, so the names are sorted to let tests index them and
// compare whole lists. A missing directory makes the iterator throw.
std::vector<fs::path> entries_of(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

class ConfigurationFilesTest : public InvokeFixture {
 protected:
  fs::path robot_dir(const std::string& nickname = "bot") const { return cache_dir() / nickname; }
};

TEST_F(ConfigurationFilesTest, MissingFilesAreCreatedWithByteExactDefaults) {
  struct Case {
    const char* command;
    const char* file;
    const std::string& content;
  };
  const Case cases[] = {{"read_config", "config.json", kDefaultConfigFile},
                        {"read_remote_config", "remote_config.json", kDefaultRemoteConfigFile}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    // The padded nickname must resolve to the same directory as the plain one: the file is looked
    // for under `bot`, and the second call, without spaces, has to find it.
    auto first = invoke(c.command, R"({"nickname":"  bot  "})");
    ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
    EXPECT_EQ(read_file(robot_dir() / c.file), c.content);
    EXPECT_EQ(first.reply, *parse_json(c.content));
    // The second read comes from the file and answers the same.
    auto second = invoke(c.command, R"({"nickname":"bot"})");
    EXPECT_EQ(second.reply, first.reply);
  }
}

TEST_F(ConfigurationFilesTest, DamagedRemoteConfigIsBackedUpAndReplacedByDefaults) {
  struct Case {
    const char* name;
    std::string content;
    const char* reason_part;
  };
  // Damage is more than broken syntax: a missing field, a value out of range, a repeated key and
  // invalid UTF-8 all lead to the same recovery.
  const Case cases[] = {
      {"empty", "", "Failed to parse config file: "},
      {"not json", "remote_ip = 1", "Failed to parse config file: "},
      {"without fps",
       R"({"remote_ip":"","remote_port":"22","left_arm_port":"a","right_arm_port":"b","keyboard":"k"})",
       "missing field `fps`"},
      {"negative fps",
       R"({"remote_ip":"","remote_port":"22","left_arm_port":"a","right_arm_port":"b","keyboard":"k","fps":-1})",
       "invalid value: integer `-1`, expected u32"},
      {"repeated key",
       R"({"remote_ip":"","remote_ip":"x","remote_port":"22","left_arm_port":"a","right_arm_port":"b","keyboard":"k","fps":1})",
       "duplicate field `remote_ip`"},
      {"invalid utf-8", "{\"remote_ip\":\"\xff\"}", "stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous case's backup, which would otherwise break the count of two entries
    // below.
    fs::remove_all(robot_dir());
    write_file(robot_dir() / "remote_config.json", c.content);

    auto result = invoke("read_remote_config", R"({"nickname":"bot"})");
    ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
    EXPECT_EQ(result.reply, *parse_json(kDefaultRemoteConfigFile));
    EXPECT_EQ(read_file(robot_dir() / "remote_config.json"), kDefaultRemoteConfigFile);
    std::string notice = "Remote config at '" + (robot_dir() / "remote_config.json").string() + "' is unreadable (";
    EXPECT_NE(result.err.find(notice), std::string::npos) << result.err;
    EXPECT_NE(result.err.find(c.reason_part), std::string::npos) << result.err;
    EXPECT_NE(result.err.find(". Recreating it with defaults.\n"), std::string::npos) << result.err;

    // The damaged bytes survive beside the new file.
    auto names = entries_of(robot_dir());
    // The plain file name is a prefix of the backup's name and so sorts first, which puts the
    // backup at index 1. The ASSERT stops the test before that index is used on a shorter list.
    ASSERT_EQ(names.size(), 2u);
    EXPECT_TRUE(names[1].string().starts_with("remote_config.json.damaged-")) << names[1];
    EXPECT_EQ(read_file(robot_dir() / names[1]), c.content);
  }
}

TEST_F(ConfigurationFilesTest, SecondDamageInTheSameMomentKeepsBothBackups) {
  // One timestamp is used for both backups, so a name built from the time alone would be the same
  // twice and the second could replace the first.
  auto now = std::chrono::system_clock::now();
  fs::create_directories(robot_dir());
  for (const char* content : {"first", "second"}) {
    write_file(robot_dir() / "remote_config.json", content);
    ASSERT_TRUE(RobotFile::keep_as_backup(robot_dir() / "remote_config.json", now));
  }
  auto names = entries_of(robot_dir());
  // Two entries, not three, show that the backup takes the file away from its original name
  // instead of copying it. The later backup's name must also sort after the earlier one's.
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(read_file(robot_dir() / names[0]), "first");
  EXPECT_EQ(read_file(robot_dir() / names[1]), "second");
}

TEST_F(ConfigurationFilesTest, DamagedConfigFailsAndStaysAsItWas) {
  struct Case {
    const char* name;
    std::string content;
    std::string message;  // the whole reply, or its start when `whole` is false
    bool whole = true;
  };
  const std::string camera_without_fps =
      "{\"leader_arms\": {},\n \"follower_arms\": {},\n \"cameras\": {\"c\": {\"type\": \"opencv\", \"camera_index\": 0, "
      "\"width\": 1, \"height\": 1, \"color_mode\": \"rgb\"}}}";
  const std::string negative = "{\"leader_arms\":{},\"follower_arms\":{},\n\"cameras\":{\"c\":{\"type\":\"o\",\"camera_index\":-1,"
                               "\"fps\":1,\"width\":1,\"height\":1,\"color_mode\":\"rgb\"}}}";
  // 4294967296 is 2^32, one above the largest unsigned 32-bit value, 4294967295.
  const std::string too_large = "{\"leader_arms\":{},\"follower_arms\":{},\"cameras\":{\"c\":{\"type\":\"o\",\"camera_index\":"
                                "4294967296,\"fps\":1,\"width\":1,\"height\":1,\"color_mode\":\"rgb\"}}}";
  const std::string wrong_type = "{\n  \"leader_arms\": {},\n  \"follower_arms\": [],\n  \"cameras\": {}\n}";
  const std::string repeated = "{\"leader_arms\":{},\"leader_arms\":{},\"follower_arms\":{},\"cameras\":{}}";
  // Columns count from 1 at the value's last character (a record's closing brace).
  auto column_after = [](const std::string& text, const std::string& token) {
    auto at = text.find(token);
    auto line_start = text.rfind('\n', at);
    return std::to_string(at + token.size() - (line_start == std::string::npos ? 0 : line_start + 1));
  };
  // Input that ends too early is reported one column past its last character: column 1 for an
  // empty file, 4 for the three characters of `[1,`. A repeated key is reported at the record's
  // closing brace, here column 67, not where the second key stands.
  const Case cases[] = {
      {"empty", "", "Failed to parse config file: parse error at line 1, column 1", false},
      {"not json", "[1,", "Failed to parse config file: parse error at line 1, column 4", false},
      {"camera without fps", camera_without_fps,
       "Failed to parse config file: missing field `fps` at line 3 column " + column_after(camera_without_fps, "\"rgb\"}")},
      {"negative index", negative,
       "Failed to parse config file: invalid value: integer `-1`, expected u32 at line 2 column " +
           column_after(negative, "-1")},
      {"too large for u32", too_large,
       "Failed to parse config file: invalid value: integer `4294967296`, expected u32 at line 1 column " +
           column_after(too_large, "4294967296")},
      {"wrong type", wrong_type, "Failed to parse config file: invalid type: sequence, expected a map at line 3 column 21"},
      {"repeated key in a record", repeated,
       "Failed to parse config file: duplicate field `leader_arms` at line 1 column " +
           std::to_string(repeated.size())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(robot_dir());
    write_file(robot_dir() / "config.json", c.content);
    auto result = invoke("read_config", R"({"nickname":"bot"})");
    EXPECT_EQ(result.exit_code, 1);
    ASSERT_TRUE(result.reply.is_string()) << result.out;
    const std::string reply = result.reply.get<std::string>();
    if (c.whole) EXPECT_EQ(reply, c.message);
    else EXPECT_TRUE(reply.starts_with(c.message)) << reply;
    // nlohmann::json starts its exception texts with an id in this form, which must not reach the
    // caller.
    EXPECT_EQ(reply.find("[json.exception"), std::string::npos) << reply;
    EXPECT_EQ(read_file(robot_dir() / "config.json"), c.content);
    EXPECT_EQ(entries_of(robot_dir()).size(), 1u);
  }
}

TEST_F(ConfigurationFilesTest, OptionalRemoteFlagsReadAsDefaultsWithoutRewriting) {
  // display_data and record_rollout_data are left out and come back as false and true, while
  // `extra` is missing from the reply. Neither difference causes a write: the file keeps its own
  // text, unknown key included.
  const std::string content =
      R"({"remote_ip":"10.1.1.1","remote_port":"2222","left_arm_port":"a","right_arm_port":"b","keyboard":"k","fps":15,"extra":1})";
  write_file(robot_dir() / "remote_config.json", content);
  auto result = invoke("read_remote_config", R"({"nickname":"bot"})");
  ASSERT_EQ(result.exit_code, 0) << result.out;
  EXPECT_EQ(to_json_text(result.reply),
            R"({"remote_ip":"10.1.1.1","remote_port":"2222","left_arm_port":"a","right_arm_port":"b","keyboard":"k","fps":15,"display_data":false,"record_rollout_data":true})");
  EXPECT_EQ(read_file(robot_dir() / "remote_config.json"), content);
}

TEST_F(ConfigurationFilesTest, WritesRoundTripInFieldOrderAndDropUnknownKeys) {
  // The record keys arrive in reverse order with unknown ones (`lens`, `speed`, `notes`) mixed in,
  // and `left` appears twice. The file must show the fixed field order, none of the unknown keys,
  // and the port of the later `left`.
  auto written = invoke("write_config", R"({"nickname":"bot","config":{
      "cameras":{"top":{"color_mode":"bgr","height":720,"width":1280,"fps":60,"camera_index":2,"type":"opencv","lens":"x"}},
      "follower_arms":{},
      "leader_arms":{"left":{"port":"/dev/ttyA","speed":9},"left":{"port":"/dev/ttyB"}},
      "notes":"dropped"}})");
  ASSERT_EQ(written.exit_code, 0) << written.out;
  EXPECT_EQ(written.reply, Json(nullptr));
  EXPECT_EQ(read_file(robot_dir() / "config.json"),
            "{\n"
            "  \"leader_arms\": {\n"
            "    \"left\": {\n"
            "      \"port\": \"/dev/ttyB\"\n"
            "    }\n"
            "  },\n"
            "  \"follower_arms\": {},\n"
            "  \"cameras\": {\n"
            "    \"top\": {\n"
            "      \"type\": \"opencv\",\n"
            "      \"camera_index\": 2,\n"
            "      \"fps\": 60,\n"
            "      \"width\": 1280,\n"
            "      \"height\": 720,\n"
            "      \"color_mode\": \"bgr\"\n"
            "    }\n"
            "  }\n"
            "}");
  auto read = invoke("read_config", R"({"nickname":"bot"})");
  EXPECT_EQ(to_json_text(read.reply),
            R"({"leader_arms":{"left":{"port":"/dev/ttyB"}},"follower_arms":{},"cameras":{"top":{"type":"opencv","camera_index":2,"fps":60,"width":1280,"height":720,"color_mode":"bgr"}}})");

  // In an argument the later of two repeated keys wins; an absent rollout flag stores true.
  auto remote = invoke("write_remote_config", R"({"nickname":"bot","config":{
      "remote_ip":"old","remote_ip":"192.0.2.5","remote_port":"22","left_arm_port":"L","right_arm_port":"R",
      "keyboard":"kb","fps":20,"display_data":true}})");
  ASSERT_EQ(remote.exit_code, 0) << remote.out;
  auto back = invoke("read_remote_config", R"({"nickname":"bot"})");
  EXPECT_EQ(to_json_text(back.reply),
            R"({"remote_ip":"192.0.2.5","remote_port":"22","left_arm_port":"L","right_arm_port":"R","keyboard":"kb","fps":20,"display_data":true,"record_rollout_data":true})");
}

TEST_F(ConfigurationFilesTest, BadArgumentsAreRejectedBeforeAnythingIsTouched) {
  struct Case {
    const char* command;
    const char* args;
    const char* message_part;
  };
  const Case cases[] = {
      {"write_config", R"({"nickname":"bot"})", "missing required key config"},
      {"write_remote_config", R"({"nickname":"bot","config":{"remote_ip":""}})", "missing field `remote_port`"},
      {"write_config", R"({"nickname":"bot","config":{"leader_arms":[],"follower_arms":{},"cameras":{}}})",
       "invalid type: sequence, expected a map"},
      {"read_config", R"({"nickname":"a/b"})", "Invalid nickname: path separators and null bytes are not allowed"},
      {"read_remote_config", R"({"nickname":".."})", "Invalid nickname: relative path segment is not allowed"},
      {"write_remote_config", R"({"nickname":"   ","config":{"remote_ip":"","remote_port":"22","left_arm_port":"a","right_arm_port":"b","keyboard":"k","fps":1}})",
       "nickname cannot be empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    auto result = invoke(c.command, c.args);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_NE(result.out.find(c.message_part), std::string::npos) << result.out;
  }
  // All cases share one temporary home, so this single check after the loop covers each of them:
  // not even the cache directory may have been created.
  EXPECT_FALSE(fs::exists(cache_dir()));
}

// A file that exists but cannot be examined or read is not missing: it is reported and left alone.
TEST_F(ConfigurationFilesTest, UnreadableFilesAreReportedNotOverwritten) {
  struct Case {
    const char* command;
    const char* file;
    bool loop;  // a symbolic link to itself, else a directory in the file's place
    const char* message;
  };
  const Case cases[] = {
      {"read_config", "config.json", true, "Too many levels of symbolic links (os error 40)"},
      {"read_remote_config", "remote_config.json", true, "Too many levels of symbolic links (os error 40)"},
      {"read_remote_config", "remote_config.json", false, "Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + (c.loop ? " loop" : " directory"));
    fs::remove_all(robot_dir());
    fs::create_directories(robot_dir());
    fs::path target = robot_dir() / c.file;
    // The link's target is its own bare name, resolved in the robot directory, so it can never be
    // followed to a file and Linux reports ELOOP, error 40. In the other branch `inside` keeps the
    // directory non-empty, so a plain remove would fail.
    if (c.loop) fs::create_symlink(c.file, target);
    else fs::create_directories(target / "inside");
    auto result = invoke(c.command, R"({"nickname":"bot"})");
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.reply, Json(c.message));
    EXPECT_EQ(c.loop, fs::is_symlink(target));
    EXPECT_EQ(entries_of(robot_dir()).size(), 1u);
  }
}

// A write that fails part way leaves the earlier file whole and no stray sibling behind.
TEST_F(ConfigurationFilesTest, FailedWriteKeepsThePreviousFile) {
  // The calls below run in this process, not in a child, so HOME has to be changed here for them
  // to work in the temporary directory.
  ScopedEnv env("HOME", home.path().string());
  ASSERT_TRUE(ConfigurationService::read_config("bot"));
  const std::string before = read_file(robot_dir() / "config.json");

  Config big = ConfigurationService::create_default_config();
  // Makes the text far longer than the 256 bytes allowed below, so the write is sure to hit the
  // limit.
  for (int i = 0; i < 200; ++i) big.cameras.emplace("camera" + std::to_string(i), big.cameras.at("main"));

  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  // Going over RLIMIT_FSIZE raises SIGXFSZ, which by default ends the process. With the signal
  // ignored, the write fails with EFBIG instead and the error can be returned.
  auto previous_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old;
  // Lowering just the soft limit lets an unprivileged process raise it again afterwards.
  small.rlim_cur = 256;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  auto result = ConfigurationService::write_config("bot", big);
  // Both settings are process-wide, so they are restored before an assertion on the result can
  // leave the test early. The limit goes back first, while the signal is still ignored.
  setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, previous_handler);

  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "File too large (os error 27)");
  EXPECT_EQ(read_file(robot_dir() / "config.json"), before);
  EXPECT_EQ(entries_of(robot_dir()), std::vector<fs::path>{"config.json"});
}

}  // namespace
}  // namespace studio::test_support
