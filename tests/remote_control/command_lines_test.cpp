/*
 * Pins the exact text and argument lists that the teleop, record and replay services derive from a
 * JSON request, along with the helpers that format numbers, output lines and exit messages. A
 * request passes through parse_json and read_json into a config record, which validate_config
 * judges and build_command_args turns into arguments for uv. Surrounding blanks are trimmed only
 * on the way into the arguments; the start lines show the values as they were received. No process
 * is started here, so a changed flag, order or message shows up as a plain comparison failure.
 */
#include <gtest/gtest.h>

#include "common/json.hpp"
#include "common/json_codec.hpp"
#include "modules/control/services/remote_control/remote_command_utils.hpp"
#include "modules/control/services/remote_control/remote_record_service.hpp"
#include "modules/control/services/remote_control/remote_replay_service.hpp"
#include "modules/control/services/remote_control/remote_teleop_service.hpp"

namespace studio {
namespace {

using Args = std::vector<std::string>;

// Takes the path of a real request, text to JSON to record, so the defaults and type rules of
// read_json apply to the samples below.
template <class T>
T read_record(const char* text) {
  auto json = parse_json(text);
  EXPECT_TRUE(json) << text;
  auto value = read_json<T>(*json);
  EXPECT_TRUE(value) << value.error();
  return *value;
}

TEST(CommandDisplay, UvAndTheArgumentsUnquoted) {
  EXPECT_EQ(format_command_for_display({"run", "--no-sync", "lerobot-replay", "--fps=30"}),
            "uv run --no-sync lerobot-replay --fps=30");
  // The spaces inside the value stay bare, so the text is for reading only: pasted into a shell it
  // would split into other arguments. An empty list gives the program name with no trailing space.
  EXPECT_EQ(format_command_for_display({"--dataset.single_task=pick the cube"}), "uv --dataset.single_task=pick the cube");
  EXPECT_EQ(format_command_for_display({}), "uv");
}

TEST(NumberFormats, ShortestDecimalWithoutExponent) {
  struct Case {
    double value;
    const char* text;
  };
  // The edge cases are negative zero, which loses its sign, and 1e-7 and 1e21, which must be
  // written out in full where a default stream or %g format would switch to an exponent.
  const Case cases[] = {{60, "60"},       {2.5, "2.5"},     {0, "0"},         {-0.0, "0"},
                        {0.1, "0.1"},     {1e-7, "0.0000001"}, {1e21, "1000000000000000000000"},
                        {30.25, "30.25"}, {-1, "-1"}};
  for (const auto& c : cases) EXPECT_EQ(format_decimal(c.value), c.text) << c.value;
}

// Code and signal are shown independently: an exit code of 0 is still Some(0), and None stands
// only for an absent value.
TEST(TerminationLines, SomeAndNone) {
  EXPECT_EQ(termination_line("Teleop", 0, std::nullopt), "Teleop process terminated (code=Some(0), signal=None)");
  EXPECT_EQ(termination_line("Record", std::nullopt, 9), "Record process terminated (code=None, signal=Some(9))");
  EXPECT_EQ(termination_line("Replay", std::nullopt, std::nullopt), "Replay process terminated (code=None, signal=None)");
}

TEST(OutputLines, TrailingWhitespaceGoesAndBadBytesAreReplaced) {
  struct Case {
    std::string raw;
    std::string clean;
  };
  // Leading blanks survive, because only the end of the line is trimmed, and a no-break space
  // counts as whitespace there. The byte 0xff can never occur in UTF-8, so it becomes U+FFFD. Its
  // literal is split in two because the hex escape would otherwise take the following b as another
  // digit.
  const Case cases[] = {{"  indented\t \r", "  indented"}, {"a\xff" "b\n", "a\uFFFDb"}, {" \t\u00a0", ""},
                        {"plain", "plain"}};
  for (const auto& c : cases) EXPECT_EQ(clean_output_line(c.raw), c.clean) << c.raw;
}

// The blanks around the address, left port and keyboard are deliberate: the next test expects them
// gone from the arguments and kept in the start line.
const char* kTeleop = R"({"nickname":"Arm 1","remote_ip":" 10.0.0.2 ","left_arm_port":" /dev/ttyA ",
  "right_arm_port":"/dev/ttyB","keyboard":" kbd0 ","fps":60,"display_data":true})";

TEST(TeleopCommandLine, FifteenArgumentsWithTrimmedValues) {
  auto config = read_record<RemoteTeleopConfig>(kTeleop);
  // The nickname appears in no flag of its own; the robot and teleop ids are the same fixed words
  // in the record command too. The input state path is passed through exactly as the caller gave
  // it.
  EXPECT_EQ(RemoteTeleopService::build_command_args(config, "/private/tandrell-keyboard-Arm_1-x.json"),
            (Args{"run", "--no-sync", "lerobot-teleoperate", "--robot.type=tandrell_client", "--robot.id=tandrell",
                  "--robot.remote_ip=10.0.0.2", "--teleop.type=bi_tandrell_leader", "--teleop.id=tandrell_leader",
                  "--teleop.left_arm_port=/dev/ttyA", "--teleop.right_arm_port=/dev/ttyB",
                  "--teleop_keyboard.type=keyboard", "--teleop_keyboard.id=kbd0",
                  "--teleop_keyboard.input_state_path=/private/tandrell-keyboard-Arm_1-x.json", "--fps=60",
                  "--display_data=true"}));
  EXPECT_EQ(RemoteTeleopService::start_line(config),
            "Starting remote teleop: nickname=Arm 1, remote_ip= 10.0.0.2 , left_arm_port= /dev/ttyA , "
            "right_arm_port=/dev/ttyB, keyboard= kbd0 , fps=60");
}

TEST(TeleopValidation, FirstFailingRuleWins) {
  struct Case {
    const char* name;
    RemoteTeleopConfig config;
    const char* error;  // nullptr: accepted
  };
  // Fields are given by position: nickname, address, left port, right port, keyboard, fps, display
  // flag. The case with both a blank keyboard and fps 0 fixes the order of those two rules, since
  // only the first failure is reported.
  const Case cases[] = {
      {"valid, ports unchecked", {"a", "h", "", "", "k", 1, false}, nullptr},
      {"blank nickname", {" \t", "h", "", "", "k", 1, false}, "Teleoperation requires a robot nickname."},
      {"blank address", {"a", " ", "", "", "k", 1, false}, "Teleoperation requires a robot host or IP address."},
      {"blank keyboard beats fps 0", {"a", "h", "", "", "", 0, false}, "Teleoperation requires a keyboard or input device."},
      {"fps 0", {"a", "h", "", "", "k", 0, false}, "Teleoperation requires FPS greater than 0."},
      {"fps negative", {"a", "h", "", "", "k", -5, false}, "Teleoperation requires FPS greater than 0."},
  };
  for (const auto& c : cases) {
    auto r = RemoteTeleopService::validate_config(c.config);
    if (c.error) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), c.error) << c.name;
    } else {
      EXPECT_TRUE(r) << c.name;
    }
  }
}

// These errors come from reading the record, before validate_config has a say. The repeated key
// must therefore get through parse_json for read_json to refuse it, instead of the last value
// silently winning.
TEST(TeleopRequest, EveryKeyRequiredAndNoneTwice) {
  struct Case {
    const char* json;
    const char* error;
  };
  const Case cases[] = {
      {R"({"nickname":"a","remote_ip":"h","left_arm_port":"","right_arm_port":"","keyboard":"k","fps":1})",
       "missing field `display_data`"},
      {R"({"nickname":"a","nickname":"b","remote_ip":"h","left_arm_port":"","right_arm_port":"","keyboard":"k","fps":1,"display_data":false})",
       "duplicate field `nickname`"},
  };
  for (const auto& c : cases) {
    auto r = read_json<RemoteTeleopConfig>(*parse_json(c.json));
    ASSERT_FALSE(r) << c.json;
    // Only the core of the message is compared, which leaves the reader free to add context around
    // it.
    EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
  }
}

const char* kRecord = R"({"robot_id":"r-1","nickname":"Arm 1","remote_ip":" 10.0.0.2","left_arm_port":"/dev/a ",
  "right_arm_port":"/dev/b","keyboard":"kbd","repo_id":" me/cubes ","num_episodes":3,"episode_time_s":60,
  "reset_time_s":2.5,"single_task":" pick the cube "})";

TEST(RecordCommandLine, TwentyOneArgumentsEndingWithRateDisplayAndNoPush) {
  auto config = read_record<RemoteRecordConfig>(kRecord);
  // kRecord has no display_data key: here it may be left out and reads as false, while a teleop
  // request without it is refused.
  EXPECT_FALSE(config.display_data);
  // The request names no frame rate, yet the command carries 30. The reset time keeps its
  // fraction, 2.5, while the whole number 60 is printed without a decimal point.
  EXPECT_EQ(RemoteRecordService::build_command_args(config, "/p/k.json"),
            (Args{"run", "--no-sync", "lerobot-record", "--robot.type=tandrell_client", "--robot.id=tandrell",
                  "--robot.remote_ip=10.0.0.2", "--teleop.type=bi_tandrell_leader", "--teleop.id=tandrell_leader",
                  "--teleop.left_arm_port=/dev/a", "--teleop.right_arm_port=/dev/b", "--teleop_keyboard.type=keyboard",
                  "--teleop_keyboard.id=kbd", "--teleop_keyboard.input_state_path=/p/k.json",
                  "--dataset.repo_id=me/cubes", "--dataset.num_episodes=3", "--dataset.episode_time_s=60",
                  "--dataset.reset_time_s=2.5", "--dataset.single_task=pick the cube", "--dataset.fps=30",
                  "--display_data=false", "--dataset.push_to_hub=false"}));
  EXPECT_EQ(RemoteRecordService::start_line(config),
            "Starting remote record: nickname=Arm 1, remote_ip= 10.0.0.2, repo_id= me/cubes , num_episodes=3, "
            "episode_time_s=60, reset_time_s=2.5");
}

TEST(RecordValidation, FirstFailingRuleWins) {
  auto base = read_record<RemoteRecordConfig>(kRecord);
  struct Case {
    const char* name;
    std::function<void(RemoteRecordConfig&)> change;
    const char* error;
  };
  // Each case breaks one field of a valid request, except the first, which resets the whole record
  // so that several rules fail at once and the robot ID must be the one reported. Reset time may
  // be 0 but not negative, whereas episode time and episode count must be above 0.
  const Case cases[] = {
      {"every text blank", [](RemoteRecordConfig& c) { c = RemoteRecordConfig{}; }, "Recording requires a stable robot ID."},
      {"nickname", [](RemoteRecordConfig& c) { c.nickname = " "; }, "Recording requires a robot nickname."},
      {"address", [](RemoteRecordConfig& c) { c.remote_ip = ""; }, "Recording requires a robot host or IP address."},
      {"keyboard", [](RemoteRecordConfig& c) { c.keyboard = "\t"; }, "Recording requires a keyboard or input device."},
      {"repo", [](RemoteRecordConfig& c) { c.repo_id = ""; }, "Recording requires a dataset repo ID or path."},
      {"episodes 0", [](RemoteRecordConfig& c) { c.num_episodes = 0; },
       "Recording requires the number of episodes to be greater than 0."},
      {"episode time 0", [](RemoteRecordConfig& c) { c.episode_time_s = 0; },
       "Recording requires episode time to be greater than 0."},
      {"reset time -1", [](RemoteRecordConfig& c) { c.reset_time_s = -1; },
       "Recording requires reset time to be 0 or greater."},
      {"reset time 0 accepted", [](RemoteRecordConfig& c) { c.reset_time_s = 0; }, nullptr},
      {"ports unchecked", [](RemoteRecordConfig& c) { c.left_arm_port = c.right_arm_port = ""; }, nullptr},
      {"task", [](RemoteRecordConfig& c) { c.single_task = "  "; }, "Recording requires a task description."},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case keeps one case's change from leaking into the next.
    RemoteRecordConfig config = base;
    c.change(config);
    auto r = RemoteRecordService::validate_config(config);
    if (c.error) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), c.error) << c.name;
    } else {
      EXPECT_TRUE(r) << c.name;
    }
  }
}

TEST(ReplayCommandLine, RootOnlyWhenGivenAndNotBlank) {
  struct Case {
    const char* json;
    Args tail;
  };
  // The common keys without their braces. Each case adds its own leading comma, so the empty case
  // still yields valid JSON.
  const char* head = R"("nickname":"n","remote_ip":" 10.0.0.9 ","repo_id":" halvex-studio/demo ","episode":2,"fps":30)";
  // Sounds default to on when the key is absent. A root that is missing, null or only blanks adds
  // no argument; a real one is trimmed and goes last, after the sounds flag.
  const Case cases[] = {
      {"", {"--play_sounds=true"}},
      {R"(,"root":null,"play_sounds":false)", {"--play_sounds=false"}},
      {R"(,"root":"   ")", {"--play_sounds=true"}},
      {R"(,"root":" /data/demo ")", {"--play_sounds=true", "--dataset.root=/data/demo"}},
  };
  for (const auto& c : cases) {
    // Doubled braces are literal ones to fmt, so the pattern yields an opening brace, the head,
    // the case's keys and a closing brace.
    auto config = read_record<RemoteReplayConfig>(fmt::format("{{{}{}}}", head, c.json).c_str());
    Args expected = {"run", "--no-sync", "lerobot-replay", "--robot.type=tandrell_client", "--robot.id=tandrell",
                     "--robot.remote_ip=10.0.0.9", "--dataset.repo_id=halvex-studio/demo", "--dataset.episode=2",
                     "--dataset.fps=30"};
    expected.insert(expected.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(RemoteReplayService::build_command_args(config), expected) << c.json;
    // The same line is expected for every case: neither the root nor the sounds setting shows in
    // it.
    EXPECT_EQ(RemoteReplayService::start_line(config),
              "Starting dataset replay: nickname=n, remote_ip= 10.0.0.9 , repo_id= halvex-studio/demo , episode=2, "
              "fps=30");
  }
}

TEST(ReplayRequest, ValidationAndTypes) {
  struct Case {
    const char* name;
    RemoteReplayConfig config;
    const char* error;
  };
  // Fields by position: nickname, address, dataset, root, episode, fps, sounds. A nickname must be
  // a single path segment, so "../x" fails on its slash while ".." alone fails as a relative step.
  // A dataset may hold one slash, and the count is judged before the segments: "org/a/../../b"
  // fails for its four slashes, "org/.." for its parent step. "org/" leaves the name after the
  // slash empty.
  const Case cases[] = {
      {"valid", {"n", "h", "r", std::nullopt, 0, 1, true}, nullptr},
      {"nickname", {" ", "h", "r", std::nullopt, 0, 1, true}, "Replay requires a robot nickname."},
      {"address", {"n", "", "r", std::nullopt, 0, 1, true}, "Replay requires a robot host or IP address."},
      {"repo", {"n", "h", " ", std::nullopt, 0, 1, true}, "Replay requires a dataset ID or path."},
      {"episode -1", {"n", "h", "r", std::nullopt, -1, 1, true}, "Replay episode must be 0 or greater."},
      {"fps 0", {"n", "h", "r", std::nullopt, 0, 0, true}, "Replay FPS must be greater than 0."},
      {"dataset in an org", {"Arm 1", "h", " halvex-studio/demo ", std::nullopt, 0, 1, true}, nullptr},
      {"nickname a parent step", {"..", "h", "r", std::nullopt, 0, 1, true},
       "Invalid nickname: relative path segment is not allowed"},
      {"nickname a path", {"../x", "h", "r", std::nullopt, 0, 1, true},
       "Invalid nickname: path separators and null bytes are not allowed"},
      {"nickname absolute", {"/etc", "h", "r", std::nullopt, 0, 1, true},
       "Invalid nickname: path separators and null bytes are not allowed"},
      {"dataset absolute", {"n", "h", "/home/me/data", std::nullopt, 0, 1, true},
       "Invalid repo_id: absolute paths are not allowed"},
      {"dataset a parent step", {"n", "h", "../secret", std::nullopt, 0, 1, true},
       "Invalid repo_id: relative path segment is not allowed"},
      {"dataset a parent step inside", {"n", "h", "org/..", std::nullopt, 0, 1, true},
       "Invalid repo_id: relative path segment is not allowed"},
      {"dataset deeper", {"n", "h", "org/a/../../b", std::nullopt, 0, 1, true},
       "Invalid repo_id: at most one '/' is allowed"},
      {"dataset a backslash", {"n", "h", "org\\..\\x", std::nullopt, 0, 1, true},
       "Invalid repo_id: path separators and null bytes are not allowed"},
      {"dataset an empty name", {"n", "h", "org/", std::nullopt, 0, 1, true}, "repo_id cannot be empty"},
  };
  for (const auto& c : cases) {
    auto r = RemoteReplayService::validate_config(c.config);
    if (c.error) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), c.error) << c.name;
    } else {
      EXPECT_TRUE(r) << c.name;
    }
  }
  // An episode written as 2.0 is refused although its value is whole: the reader goes by how the
  // number is written and does not convert it to an integer.
  auto fractional = read_json<RemoteReplayConfig>(
      *parse_json(R"({"nickname":"n","remote_ip":"h","repo_id":"r","episode":2.0,"fps":30})"));
  ASSERT_FALSE(fractional);
  EXPECT_NE(fractional.error().find("invalid type"), std::string::npos) << fractional.error();
}

}  // namespace
}  // namespace studio
