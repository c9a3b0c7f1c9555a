// The pure half of rollout: request reading, validation, the dataset slug, the argument list and
// the start line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/json_codec.hpp"
#include "modules/control/services/remote_control/duration_text.hpp"
#include "modules/control/services/remote_control/remote_rollout_service.hpp"

namespace studio {
namespace {
namespace Rollout = RemoteRolloutService;

// Checks the parts of rollout that need no running program, by feeding in fixed inputs and
// comparing the results with literal text. A nickname becomes a slug, JSON text becomes a config
// or an error string, and a config is then validated, turned into an argument list or printed as a
// start line. The argument and start-line tests share one padded config, so the first shows the
// padding trimmed away and the second shows it kept. Durations are covered in two text forms: the
// plain one used in arguments and the debug one.
TEST(RolloutSlug, MapsNicknames) {
  struct Case {
    std::string nickname;
    std::string slug;
  };
  // The rows fix these rules: outer blanks go, ASCII letters become lower case, another character
  // becomes one dash, and dashes at the ends are stripped. Inner dashes are not merged: in "My
  // Robot #1" the space and the "#" each give one, hence "my-robot--1". A name with nothing left
  // falls back to "robot".
  const Case cases[] = {
      {" My Robot #1 ", "my-robot--1"},
      {"ROBOT_01", "robot-01"},
      {"@@Arm", "arm"},
      {"a@b", "a-b"},
      {"\xC3\x9Cmit", "mit"},                          // Ümit
      {"\xC3\x84\xC3\x96\xC3\x9C", "robot"},           // ÄÖÜ
      {"x\xE2\x82\xACy", "x-y"},                       // one "-" for a three-byte character
      {"   ", "robot"},
      {"--edge--", "edge"},
      {"My Robot", "my-robot"},
      {"my_robot", "my-robot"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Rollout::dataset_robot_slug(c.nickname), c.slug) << "nickname: " << c.nickname;
  }
  // The stem carries only the slug, so nicknames that share a slug share a stem too.
  EXPECT_EQ(Rollout::stop_request_stem(" My Robot #1 "), "halvex-studio-rollout-my-robot--1");
}

// The text fields are padded on purpose, and the recording flag is the only thing that differs
// between calls.
RemoteRolloutConfig request(bool record) {
  return {.nickname = " My Robot ",
          .remote_ip = " 10.0.0.7 ",
          .model_path = " /models/act/pretrained_model ",
          .task = " fold the towel ",
          .duration = 12.5,
          .display_data = true,
          .record_data = record};
}

TEST(RolloutArguments, WithAndWithoutRecording) {
  const std::string stop = "/tmp/private/halvex-studio-rollout-my-robot.stop";
  // Both strategies end with these arguments. The vectors are compared whole, so a changed order
  // fails as surely as a changed value.
  const std::vector<std::string> tail = {
      "--shutdown_event_path=" + stop,
      "--policy.path=/models/act/pretrained_model",
      "--robot.type=tandrell_client",
      "--robot.id=tandrell",
      "--robot.remote_ip=10.0.0.7",
      "--task=fold the towel",
      "--display_data=true",
      "--duration=12.5",
      "--fps=30",
  };
  // Recording puts its dataset arguments between the strategy and the common tail. The 12.5
  // seconds appear twice, as the episode time here and as the duration in the tail.
  std::vector<std::string> recording = {"run",
                                        "--no-sync",
                                        "lerobot-rollout",
                                        "--strategy.type=episodic",
                                        "--dataset.repo_id=halvex-studio/rollout_my-robot",
                                        "--dataset.num_episodes=1",
                                        "--dataset.episode_time_s=12.5",
                                        "--dataset.single_task=fold the towel",
                                        "--dataset.push_to_hub=false",
                                        "--dataset.streaming_encoding=true"};
  recording.insert(recording.end(), tail.begin(), tail.end());
  std::vector<std::string> plain = {"run", "--no-sync", "lerobot-rollout", "--strategy.type=base"};
  plain.insert(plain.end(), tail.begin(), tail.end());

  EXPECT_EQ(Rollout::build_command_args(request(true), stop), recording);
  EXPECT_EQ(Rollout::build_command_args(request(false), stop), plain);
}

TEST(RolloutRequest, ReadsDefaultsAndRejectsBadShapes) {
  // The parse result is dereferenced unchecked, so each text must be valid JSON. The errors below
  // therefore come from the typed read, including the one for a repeated field.
  auto read = [](const char* text) { return read_json<RemoteRolloutConfig>(*parse_json(text)); };

  // Leaves out both flags to show their opposite defaults, and adds an unknown key that must be
  // ignored.
  auto minimal = read(R"({"nickname":"a","remote_ip":"h","model_path":"m","task":"t","duration":60,"extra":1})");
  ASSERT_TRUE(minimal) << minimal.error();
  EXPECT_TRUE(minimal->record_data);
  EXPECT_FALSE(minimal->display_data);
  auto args = Rollout::build_command_args(*minimal, "/s");
  // A whole number of seconds is written without a decimal part: 60, not 60.0.
  EXPECT_NE(std::find(args.begin(), args.end(), "--duration=60"), args.end());
  EXPECT_NE(std::find(args.begin(), args.end(), "--dataset.episode_time_s=60"), args.end());
  EXPECT_NE(std::find(args.begin(), args.end(), "--display_data=false"), args.end());

  struct Bad {
    const char* text;
    const char* error;
  };
  // The last row shows that a number in quotes is refused, not converted.
  const Bad bad[] = {
      {R"({"nickname":"a","remote_ip":"h","model_path":"m","task":"t"})", "missing field `duration`"},
      {R"({"nickname":"a","nickname":"b","remote_ip":"h","model_path":"m","task":"t","duration":1})",
       "duplicate field `nickname`"},
      {R"({"nickname":"a","remote_ip":"h","model_path":"m","task":"t","duration":"60"})",
       "invalid type: string \"60\", expected f64"},
  };
  for (const auto& b : bad) {
    auto got = read(b.text);
    ASSERT_FALSE(got) << b.text;
    EXPECT_EQ(got.error(), b.error);
  }
}

TEST(RolloutValidation, FirstFailingRuleWins) {
  struct Case {
    RemoteRolloutConfig config;
    std::string error;  // empty: accepted
  };
  // Starts from a config that passes, so a row fails only through what it changes.
  auto with = [](auto change) {
    RemoteRolloutConfig c{.nickname = "arm", .remote_ip = "h", .model_path = "org/model", .task = "t", .duration = 5};
    change(c);
    return c;
  };
  // Several rows break two rules at once to fix the order of checks: nickname, address, model
  // path, task, duration. A blank nickname with a zero duration, for example, reports the
  // nickname. Text of blanks alone counts as missing.
  const Case cases[] = {
      {with([](auto&) {}), ""},
      {with([](auto& c) { c.nickname = " \t"; c.duration = 0; }), "Rollout requires a robot nickname."},
      {with([](auto& c) { c.remote_ip = " "; c.task = ""; }), "Rollout requires a robot host or IP address."},
      {with([](auto& c) { c.model_path = "  "; }), "Rollout requires a model path."},
      {with([](auto& c) { c.model_path = "runs\\x"; c.task = ""; }),
       "The selected model uses a relative Windows path: runs\\x. Rollout requires the absolute local model path."},
      {with([](auto& c) { c.task = " "; c.duration = -1; }), "Rollout requires a task description."},
      {with([](auto& c) { c.duration = 0; }), "Rollout duration must be greater than 0."},
      {with([](auto& c) { c.duration = -3.5; }), "Rollout duration must be greater than 0."},
  };
  for (const auto& c : cases) {
    auto got = Rollout::validate_config(c.config);
    // Success is mapped to empty text so that accepted and refused rows share one comparison.
    EXPECT_EQ(got ? std::string() : got.error(), c.error);
  }
}

TEST(RolloutStartLine, ShowsRequestValuesAsGiven) {
  auto config = request(false);
  config.duration = 30;
  // The odd spaces before the commas are the padding of the request, which this line must keep.
  EXPECT_EQ(Rollout::start_line(config),
            "Starting rollout: nickname= My Robot , remote_ip= 10.0.0.7 , model_path= /models/act/pretrained_model , "
            "duration=30, task= fold the towel , recording=false");
}

TEST(DurationText, DebugForm) {
  struct Case {
    double seconds;
    const char* debug;
  };
  // Here a whole number keeps ".0", unlike in the arguments, and very large or small values switch
  // to an exponent without a plus sign.
  const Case cases[] = {
      {60, "60.0"}, {12.5, "12.5"}, {0.1, "0.1"}, {1e20, "1e20"}, {1.5e-5, "1.5e-5"}, {123456.75, "123456.75"},
  };
  for (const auto& c : cases) EXPECT_EQ(seconds_debug_text(c.seconds), c.debug);
  EXPECT_EQ(optional_seconds_debug_text(30.0), "Some(30.0)");
  EXPECT_EQ(optional_seconds_debug_text(std::nullopt), "None");
}

}  // namespace
}  // namespace studio
