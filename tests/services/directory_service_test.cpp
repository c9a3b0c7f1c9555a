/*
 * Checks how user-supplied names become paths under the home directory, how the project root is
 * found, and how a program path is recognised as a development build. Most tests walk a table and
 * compare the whole result, so a refusal must match its message to the letter. The paths depend on
 * HOME and the project root on TANDRELL_PROJECT_ROOT, so each test that needs one of them sets it
 * before making the call. The project root also depends on an override kept between calls, which
 * makes the order of steps in that test matter.
 */
#include <gtest/gtest.h>

#include "services/directory/directory_service.hpp"
#include "support/support.hpp"

namespace studio {
namespace {

namespace fs = std::filesystem;
using test_support::ScopedEnv;
using test_support::TempDir;

// The field is only a label that ends up in the error text; the result holds either the trimmed
// segment or that exact message.
struct SegmentCase {
  std::string value;
  std::string field;
  std::expected<std::string, std::string> result;
};

// Trimming comes before the checks: " .. " is refused as "..", and blanks alone count as empty.
// Unicode spaces such as U+2003 and U+00A0 are trimmed too. Only the exact names "." and ".." are
// relative segments, so "..." and ".hidden" pass. The null byte case gives its length of 3, since
// a plain literal would end at the null.
TEST(DirectoryService, PathSegmentsAreTrimmedAndChecked) {
  const SegmentCase cases[] = {
      {"  arm-1 ", "nickname", "arm-1"},
      {"...", "nickname", "..."},
      {".hidden", "filename", ".hidden"},
      {"\u2003x\u00a0", "nickname", "x"},
      {"", "nickname", std::unexpected("nickname cannot be empty")},
      {" \t\n", "robot_type", std::unexpected("robot_type cannot be empty")},
      {".", "nickname", std::unexpected("Invalid nickname: relative path segment is not allowed")},
      {" .. ", "filename", std::unexpected("Invalid filename: relative path segment is not allowed")},
      {"a/b", "nickname", std::unexpected("Invalid nickname: path separators and null bytes are not allowed")},
      {"a\\b", "model_name", std::unexpected("Invalid model_name: path separators and null bytes are not allowed")},
      {std::string("a\0b", 3), "repo_id", std::unexpected("Invalid repo_id: path separators and null bytes are not allowed")},
  };
  for (const auto& c : cases) EXPECT_EQ(DirectoryService::validate_path_segment(c.value, c.field), c.result) << c.value;
}

class CacheLayout : public ::testing::Test {
 protected:
  TempDir home_;
  // Must stay below home_: members are built in declaration order and this one reads the
  // directory's path. It is also destroyed first, before the directory.
  ScopedEnv env_{"HOME", home_.path().string()};
  fs::path cache() const { return home_.path() / ".cache" / "huggingface" / "lerobot"; }
};

// A repository id is reduced to its last part that is not blank, so "org/ m /  " gives "m". An id
// of slashes and blanks has no such part and gets the separator error, not the empty one. With two
// bad arguments the first check decides: ("..", "a/b") reports robot_type.
TEST_F(CacheLayout, PathsUnderTheLibraryCache) {
  struct Case {
    PathResult actual;
    PathResult expected;
  };
  const Case cases[] = {
      {DirectoryService::get_lerobot_cache_dir(), cache()},
      {DirectoryService::get_robot_config_path(" bob "), cache() / "bob" / "config.json"},
      {DirectoryService::get_remote_config_path("bob"), cache() / "bob" / "remote_config.json"},
      {DirectoryService::get_robot_calibration_path("so101", "bob.json"),
       cache() / "calibration" / "robots" / "so101" / "bob.json"},
      {DirectoryService::get_robot_calibration_path("..", "a/b"),
       std::unexpected("Invalid robot_type: relative path segment is not allowed")},
      {DirectoryService::get_robot_calibration_path("so101", ""), std::unexpected("filename cannot be empty")},
      {DirectoryService::get_lerobot_ai_model_repository_path("lerobot/act_model"), cache() / "ai_models" / "act_model"},
      {DirectoryService::get_lerobot_ai_model_repository_path("org/model/"), cache() / "ai_models" / "model"},
      {DirectoryService::get_lerobot_ai_model_repository_path("org/ m /  "), cache() / "ai_models" / "m"},
      {DirectoryService::get_lerobot_ai_model_repository_path("/"),
       std::unexpected("Invalid repo_id: path separators and null bytes are not allowed")},
      {DirectoryService::get_lerobot_ai_model_repository_path(" / / "),
       std::unexpected("Invalid repo_id: path separators and null bytes are not allowed")},
      {DirectoryService::get_lerobot_ai_model_path("org/act", "v1"), cache() / "ai_models" / "act" / "v1"},
      // The model name is checked before the repository id.
      {DirectoryService::get_lerobot_ai_model_path("/", ".."),
       std::unexpected("Invalid model_name: relative path segment is not allowed")},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(cases[i].actual, cases[i].expected) << "case " << i;
}

TEST(DirectoryServiceHome, FallsBackToTheUserDatabaseWhenHomeIsEmpty) {
  ScopedEnv env{"HOME", ""};
  auto home = DirectoryService::get_home_dir();
  // The directory depends on the account running the test, so only its presence can be checked.
  ASSERT_TRUE(home.has_value());
  EXPECT_FALSE(home->empty());
}

TEST(ProjectRoot, CandidatesInOrder) {
  TempDir dir;
  fs::path bad = dir / "bad";
  fs::path good = dir / "good";
  fs::create_directories(bad);
  fs::create_directories(good / "modules");
  // A root qualifies when this entry exists; it need not be a folder.
  test_support::write_file(good / "modules" / "lerobot-halvex", "a plain file counts");

  DirectoryService::set_project_root_override(bad);
  {
    // The blanks and the tab around the path must be trimmed, or no such directory would be found.
    ScopedEnv env{"TANDRELL_PROJECT_ROOT", "  " + good.string() + "\t"};
    EXPECT_EQ(DirectoryService::get_current_dir(), good);
    EXPECT_EQ(DirectoryService::get_lerobot_halvex_dir(), good / "modules" / "lerobot-halvex");
    EXPECT_EQ(DirectoryService::get_virtual_env_bin_path(), good / "modules" / "lerobot-halvex" / ".venv" / "bin");
    EXPECT_EQ(DirectoryService::get_dataset_sync_dir(), good / "modules" / "lerobot-dataset-sync");
  }
  {
    // A blank variable is no candidate at all, so the error lists just the override and the
    // built-in root. This expects the built-in root to lack the module on the machine running the
    // test.
    ScopedEnv env{"TANDRELL_PROJECT_ROOT", "   "};
    auto root = DirectoryService::get_current_dir();
    ASSERT_FALSE(root.has_value());
    EXPECT_EQ(root.error(), "Project root not found. Expected modules/lerobot-halvex in one of: [\"" + bad.string() +
                                "\", \"" STUDIO_KIOSK_PROJECT_ROOT "\"]. Set TANDRELL_PROJECT_ROOT to override.");
  }
  DirectoryService::set_project_root_override(good);
  EXPECT_EQ(DirectoryService::get_current_dir(), good);
}

// The decision rests on the text of the path: the program must sit in debug or release directly
// under target, with case respected. A relative path qualifies as well.
TEST(BuildService, DevelopmentBuildTreeIsTargetDebugOrRelease) {
  struct Case {
    const char* exe;
    bool dev;
  };
  const Case cases[] = {
      {"/src/target/debug/studio", true},   {"/src/target/release/studio", true},
      {"/src/Target/debug/studio", false},  {"/src/target/Debug/studio", false},
      {"/src/build/debug/studio", false},   {"/usr/bin/studio", false},
      {"target/release/studio", true},
  };
  for (const auto& c : cases) EXPECT_EQ(BuildService::is_dev_build_path(c.exe), c.dev) << c.exe;
}

}  // namespace
}  // namespace studio
