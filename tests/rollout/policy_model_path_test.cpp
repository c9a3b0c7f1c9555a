// Policy model path checks and the search for the directory that holds a pretrained policy,
// run on small fixture trees built per case.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "modules/control/services/remote_control/policy_model_path.hpp"
#include "support/support.hpp"

namespace studio {
namespace {
namespace fs = std::filesystem;
using remote_command_utils::resolve_policy_model_path;
using remote_command_utils::validate_rollout_model_path;
using test_support::TempDir;

// A config qualifies through a type that is non-blank text. This one has it, while kNoType is
// valid JSON without a type and makes the search move on.
const std::string kPolicy = R"({"type":"act","n_obs_steps":1})";
const std::string kNoType = R"({"n_obs_steps":1})";

// A fixture entry: a file with content, a directory ("/" content) or a link ("->target").
struct Node {
  std::string path;
  std::string content;
};

// Paths and link targets are both taken from the fixture root: "->elsewhere" links to
// <root>/elsewhere.
void build(const fs::path& root, const std::vector<Node>& nodes) {
  for (const auto& node : nodes) {
    fs::path target = root / node.path;
    if (node.content == "/") {
      fs::create_directories(target);
    } else if (node.content.starts_with("->")) {
      // The link cannot be created unless the directory that will hold it exists.
      fs::create_directories(target.parent_path());
      fs::create_directory_symlink(root / node.content.substr(2), target);
    } else {
      test_support::write_file(target, node.content);
    }
  }
}

// Replaces every <root> marker, six characters long, with the fixture path. Each search restarts
// at the front and ends once no marker is left, so the path itself must not contain one.
std::string substitute(std::string text, const fs::path& root) {
  for (std::size_t at; (at = text.find("<root>")) != std::string::npos;) text.replace(at, 6, root.string());
  return text;
}

// ErrorPrefix is for messages that end in the JSON parser's own words, which the test does not pin
// down.
enum class Expect { Path, Error, ErrorPrefix };

struct ResolveCase {
  const char* name;
  std::vector<Node> tree;
  std::string model_path;  // "<root>" stands for the fixture root; relative paths lean on <root>/base
  Expect expect;
  // The expected path or error text, which may also contain <root>.
  std::string want;
};

// Has to stay above kResolveCases, which is filled from it through no_policy: globals in one
// source file are initialised in the order they are written. The <step> part is literal text and
// is not substituted.
const std::string kNoPolicy =
    "No valid pretrained policy was found under {}. Expected config.json with a non-empty 'type', usually in "
    "checkpoints/<step>/pretrained_model.";

std::string no_policy(const std::string& dir) {
  std::string text = kNoPolicy;
  return text.replace(text.find("{}"), 2, dir);
}

// Candidates are tried in the order own config, pretrained_model, then checkpoints from the
// highest step down, and the first usable one wins. Unsuitable configs are skipped, but broken
// JSON ends the search. Steps compare as numbers: as text "2000" sorts after "010000", yet 10000
// is the higher step. The largest accepted step is 18446744073709551615, the top of the unsigned
// 64-bit range; one more is out of range and ignored. A path that is neither a directory to search
// nor an error is returned as it is, apart from trimming.
const std::vector<ResolveCase> kResolveCases = {
    {"own config wins over checkpoints",
     {{"m/config.json", kPolicy}, {"m/pretrained_model/config.json", kPolicy},
      {"m/checkpoints/000100/pretrained_model/config.json", kPolicy}},
     "<root>/m", Expect::Path, "<root>/m"},
    {"pretrained_model of a training output",
     {{"m/pretrained_model/config.json", kPolicy}, {"m/checkpoints/000100/pretrained_model/config.json", kPolicy}},
     "  <root>/m \t", Expect::Path, "<root>/m/pretrained_model"},
    {"highest checkpoint step by number, not by text",
     {{"m/checkpoints/000500/pretrained_model/config.json", kPolicy},
      {"m/checkpoints/010000/pretrained_model/config.json", kPolicy},
      {"m/checkpoints/2000/pretrained_model/config.json", kPolicy}},
     "<root>/m", Expect::Path, "<root>/m/checkpoints/010000/pretrained_model"},
    {"only the lowest checkpoint holds a policy",
     {{"m/checkpoints/000500/pretrained_model/config.json", kPolicy},
      {"m/checkpoints/010000/pretrained_model/config.json", kNoType},
      {"m/checkpoints/2000/pretrained_model", "/"}},
     "<root>/m", Expect::Path, "<root>/m/checkpoints/000500/pretrained_model"},
    {"names that are not steps, plain files and out-of-range numbers are ignored",
     {{"m/checkpoints/last/pretrained_model/config.json", kPolicy},
      {"m/checkpoints/-5/pretrained_model/config.json", kPolicy},
      {"m/checkpoints/ 8/pretrained_model/config.json", kPolicy},
      {"m/checkpoints/18446744073709551616/pretrained_model/config.json", kPolicy},
      {"m/checkpoints/99999", "not a directory"},
      {"m/checkpoints/7/pretrained_model/config.json", kPolicy}},
     "<root>/m", Expect::Path, "<root>/m/checkpoints/7/pretrained_model"},
    {"a leading plus sign and a linked checkpoint directory count",
     {{"m/checkpoints/7/pretrained_model/config.json", kPolicy},
      {"m/checkpoints/+9/pretrained_model/config.json", kPolicy},
      {"elsewhere/pretrained_model/config.json", kPolicy},
      {"m/checkpoints/18446744073709551615", "->elsewhere"}},
     "<root>/m", Expect::Path, "<root>/m/checkpoints/18446744073709551615/pretrained_model"},
    {"an oversize config is skipped as if missing",
     {{"m/config.json", R"({"type":"act","pad":")" + std::string(2 * 1048576, 'x') + "\"}"},
      {"m/pretrained_model/config.json", kPolicy}},
     "<root>/m", Expect::Path, "<root>/m/pretrained_model"},
    {"a config.json that is a directory is skipped",
     {{"m/config.json", "/"}, {"m/pretrained_model/config.json", kPolicy}},
     "<root>/m", Expect::Path, "<root>/m/pretrained_model"},
    {"broken JSON stops the search although a later candidate qualifies",
     {{"m/pretrained_model/config.json", "{\"type\": "},
      {"m/checkpoints/000100/pretrained_model/config.json", kPolicy}},
     "<root>/m", Expect::ErrorPrefix, "Policy config <root>/m/pretrained_model/config.json is invalid JSON: "},
    {"blank, non-text and non-object types are skipped",
     {{"m/config.json", R"({"type":"  "})"}, {"m/pretrained_model/config.json", R"({"type":7})"},
      {"m/checkpoints/3/pretrained_model/config.json", R"(["type"])"},
      {"m/checkpoints/2/pretrained_model/config.json", kNoType}},
     "<root>/m", Expect::Error, no_policy("<root>/m")},
    {"relative model path is searched under the base directory",
     {{"base/outputs/run1/checkpoints/004000/pretrained_model/config.json", kPolicy}},
     "outputs/run1", Expect::Path, "<root>/base/outputs/run1/checkpoints/004000/pretrained_model"},
    {"hub id that is no local directory passes through trimmed",
     {{"base", "/"}},
     " halvex/act-towel-fold ", Expect::Path, "halvex/act-towel-fold"},
    {"absolute path to a plain file passes through",
     {{"model.safetensors", "weights"}},
     "<root>/model.safetensors", Expect::Path, "<root>/model.safetensors"},
    {"absolute path that does not exist",
     {},
     " <root>/gone ", Expect::Error,
     "The selected local model path does not exist: <root>/gone. Refresh AI Models and select the model again."},
    {"relative Windows path",
     {},
     "outputs\\train\\run1", Expect::Error,
     "The selected model uses a relative Windows path: outputs\\train\\run1. Rollout requires the absolute local "
     "model path."},
    {"absolute path holding a backslash is fine when it exists",
     {{"a\\b/config.json", kPolicy}},
     "<root>/a\\b", Expect::Path, "<root>/a\\b"},
};

TEST(PolicyModelPath, ResolvesFixtureTrees) {
  for (const auto& c : kResolveCases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own directory, so files of one tree cannot be found by the search of
    // another.
    TempDir dir;
    build(dir.path(), c.tree);
    // The base directory matters only for relative model paths. Many cases never create it, which
    // must not disturb an absolute path.
    auto got = resolve_policy_model_path(substitute(c.model_path, dir.path()), dir.path() / "base");
    std::string want = substitute(c.want, dir.path());
    switch (c.expect) {
      case Expect::Path:
        ASSERT_TRUE(got.has_value()) << got.error();
        EXPECT_EQ(*got, want);
        break;
      case Expect::Error:
        ASSERT_FALSE(got.has_value()) << *got;
        EXPECT_EQ(got.error(), want);
        break;
      case Expect::ErrorPrefix:
        ASSERT_FALSE(got.has_value()) << *got;
        EXPECT_TRUE(got.error().starts_with(want)) << got.error();
        // The prefix check alone would also pass for a message that stops there, so something must
        // follow it.
        EXPECT_GT(got.error().size(), want.size()) << "parser's reason missing";
        break;
    }
  }
}

// No base directory is involved here, so a relative path cannot be told from a hub id and passes
// even if nothing exists under that name. An absolute path only has to exist: the empty temporary
// directory is accepted without any policy in it.
TEST(PolicyModelPath, ValidationAloneLooksOnlyAtAbsolutePathsAndBackslashes) {
  TempDir dir;
  struct Case {
    std::string path;
    bool ok;
  };
  const Case cases[] = {
      {"org/model", true},
      {"does/not/exist/here", true},
      {dir.path().string(), true},
      {(dir.path() / "missing").string(), false},
      {"..\\model", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(validate_rollout_model_path(c.path).has_value(), c.ok);
  }
}

}  // namespace
}  // namespace studio
