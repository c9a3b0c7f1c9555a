// The pure half of inference: request reading, validation, the argument list with its optional
// parts, and the start line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/json_codec.hpp"
#include "modules/control/services/remote_control/remote_inference_service.hpp"

namespace studio {
namespace {
namespace Inference = RemoteInferenceService;

// Starting point for the cases: a config with no optional part set. The text fields are padded
// with blanks on purpose, so a test can tell whether a function trims them or passes them on as
// given.
RemoteInferenceConfig base() {
  return {.nickname = " arm ",
          .remote_ip = " robot.local ",
          .model_path = " /m/pretrained_model ",
          .single_task = " pick ",
          .fps = 15,
          .episode_time_s = std::nullopt,
          .display_data = false,
          .display_ip = std::nullopt,
          .display_port = std::nullopt,
          .display_compressed_images = false};
}

// Every case changes a fresh base config, and the whole list is compared, so a wrong order or an
// unexpected extra argument fails as well as a missing one.
TEST(InferenceArguments, OptionalPartsAppearOnlyWhenGiven) {
  // The part shared by all cases, with the padding gone: " pick " in the config becomes
  // --task=pick.
  const std::vector<std::string> head = {"run",
                                         "--no-sync",
                                         "lerobot-rollout",
                                         "--strategy.type=base",
                                         "--policy.path=/m/pretrained_model",
                                         "--robot.type=tandrell_client",
                                         "--robot.id=tandrell",
                                         "--robot.remote_ip=robot.local",
                                         "--task=pick",
                                         "--fps=15"};
  struct Case {
    const char* name;
    void (*change)(RemoteInferenceConfig&);
    std::vector<std::string> tail;
  };
  // The display_data flag is written even when false, whereas the compressed images flag appears
  // only when true. A whole duration loses its fraction, so 60 gives --duration=60, while 12.5
  // stays as it is.
  const Case cases[] = {
      {"nothing optional", [](RemoteInferenceConfig&) {}, {"--display_data=false"}},
      {"whole duration", [](RemoteInferenceConfig& c) { c.episode_time_s = 60; }, {"--duration=60", "--display_data=false"}},
      {"fractional duration", [](RemoteInferenceConfig& c) { c.episode_time_s = 12.5; },
       {"--duration=12.5", "--display_data=false"}},
      {"blank display address is dropped, port kept",
       [](RemoteInferenceConfig& c) {
         // Blanks trim to nothing, so no --display_ip is written. The port does not depend on the
         // address and still appears.
         c.display_ip = "  ";
         c.display_port = 9876;
       },
       {"--display_data=false", "--display_port=9876"}},
      {"every display option",
       [](RemoteInferenceConfig& c) {
         c.display_data = true;
         c.display_ip = " 127.0.0.1 ";
         c.display_port = 9876;
         c.display_compressed_images = true;
       },
       {"--display_data=true", "--display_ip=127.0.0.1", "--display_port=9876", "--display_compressed_images=true"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = base();
    c.change(config);
    auto want = head;
    want.insert(want.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(Inference::build_command_args(config), want);
  }
}

// Rules are checked in the order nickname, host, model path, task, FPS, duration, display port.
// Cases that break two rules at once pin that order: a blank nickname with FPS 0 must report the
// nickname.
TEST(InferenceValidation, FirstFailingRuleWins) {
  struct Case {
    void (*change)(RemoteInferenceConfig&);
    std::string error;
  };
  // An empty error means the config is valid. A blank display address is accepted here, in line
  // with the argument list, which leaves it out.
  const Case cases[] = {
      {[](RemoteInferenceConfig&) {}, ""},
      {[](RemoteInferenceConfig& c) { c.display_ip = " "; }, ""},
      {[](RemoteInferenceConfig& c) { c.nickname = " "; c.fps = 0; }, "Inference requires a robot nickname."},
      {[](RemoteInferenceConfig& c) { c.remote_ip = ""; }, "Inference requires a robot host or IP address."},
      {[](RemoteInferenceConfig& c) { c.model_path = " \n"; }, "Inference requires a model path."},
      {[](RemoteInferenceConfig& c) { c.model_path = "/no/such/model/dir"; c.single_task = ""; },
       "The selected local model path does not exist: /no/such/model/dir. Refresh AI Models and select the model "
       "again."},
      {[](RemoteInferenceConfig& c) { c.single_task = " "; }, "Inference requires a task description."},
      {[](RemoteInferenceConfig& c) { c.fps = 0; c.episode_time_s = 0; }, "Inference requires FPS greater than 0."},
      {[](RemoteInferenceConfig& c) { c.episode_time_s = 0; c.display_port = 0; },
       "Inference duration must be greater than 0 when provided."},
      {[](RemoteInferenceConfig& c) { c.display_port = 0; }, "Inference display port must be greater than 0 when provided."},
  };
  for (const auto& c : cases) {
    auto config = base();
    // The base config names an absolute path, which would have to exist on disk. An id such as
    // org/model passes without touching the file system, so each case fails only for what it
    // changes.
    config.model_path = "org/model";
    c.change(config);
    auto got = Inference::validate_config(config);
    // Success is turned into an empty string, so one comparison covers both valid and invalid
    // configs.
    EXPECT_EQ(got ? std::string() : got.error(), c.error);
  }
}

TEST(InferenceRequest, DisplayFlagsAreRequiredOthersOptional) {
  // The parse result is dereferenced unchecked, so the texts below must be well-formed JSON; only
  // the reading into the config is under test.
  auto read = [](const char* text) { return read_json<RemoteInferenceConfig>(*parse_json(text)); };
  auto ok = read(R"({"nickname":"a","remote_ip":"h","model_path":"m","single_task":"t","fps":30,
                     "episode_time_s":null,"display_data":false,"display_compressed_images":true})");
  ASSERT_TRUE(ok) << ok.error();
  // An explicit null and an absent key read alike: episode_time_s is given as null, display_port
  // is left out, and both end up empty.
  EXPECT_FALSE(ok->episode_time_s);
  EXPECT_FALSE(ok->display_port);

  // Other optional keys are missing here too, yet the error must name the one required field that
  // was left out.
  auto no_display = read(R"({"nickname":"a","remote_ip":"h","model_path":"m","single_task":"t","fps":30,
                             "display_compressed_images":true})");
  ASSERT_FALSE(no_display);
  EXPECT_EQ(no_display.error(), "missing field `display_data`");
  auto no_compressed = read(R"({"nickname":"a","remote_ip":"h","model_path":"m","single_task":"t","fps":30,
                                "display_data":true})");
  ASSERT_FALSE(no_compressed);
  EXPECT_EQ(no_compressed.error(), "missing field `display_compressed_images`");
}

TEST(InferenceStartLine, DurationInDebugForm) {
  auto config = base();
  // The start line shows the values as they stand in the config, so the padding survives here
  // although the argument list trims it.
  EXPECT_EQ(Inference::start_line(config),
            "Starting inference: nickname= arm , remote_ip= robot.local , model_path= /m/pretrained_model , task= pick "
            ", fps=15, duration=None");
  // The same number has two forms: a duration of 30 reads Some(30.0) in this line, but the command
  // line drops the fraction.
  config.episode_time_s = 30;
  EXPECT_TRUE(Inference::start_line(config).ends_with(", fps=15, duration=Some(30.0)"));
}

}  // namespace
}  // namespace studio
