/*
 * Calls the robot file functions directly and checks what they leave on disk under a temporary
 * HOME. Two of them take nicknames, one moving a cache directory and the other renaming
 * calibration files, while a lower one moves a single path and reports an errno value. Since the
 * nickname functions receive no directory, HOME must be redirected before they are called, which
 * the fixture does. The rule shared throughout is that an existing destination is never
 * overwritten.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>

#include "services/robot_files/robot_files_service.hpp"
#include "support/support.hpp"

namespace studio {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;

struct RobotFiles : ::testing::Test {
  test_support::TempDir home;
  // Must stay below home: members are initialised in declaration order, and this one reads its
  // path.
  test_support::ScopedEnv home_env{"HOME", home.path().string()};
  fs::path cache() const { return home.path() / ".cache" / "huggingface" / "lerobot"; }
  fs::path calibration(const std::string& kind, const std::string& type, const std::string& file) const {
    return cache() / "calibration" / kind / type / file;
  }
};

TEST_F(RobotFiles, CacheDirectoryRenameOutcomes) {
  // An empty error means the rename must succeed; an empty setup or check is skipped.
  struct Case {
    const char* what;
    std::string from, to;
    std::function<void(RobotFiles&)> setup;
    std::optional<std::string> error;
    std::function<void(RobotFiles&)> check;
  };
  const Case cases[] = {
      {"moves the whole directory", "alpha", "beta",
       [](RobotFiles& f) { write_file(f.cache() / "alpha" / "config.json", "c"); }, std::nullopt,
       [](RobotFiles& f) {
         EXPECT_EQ(read_file(f.cache() / "beta" / "config.json"), "c");
         EXPECT_FALSE(fs::exists(f.cache() / "alpha"));
       }},
      {"nothing to move creates nothing", "alpha", "beta", {}, std::nullopt,
       [](RobotFiles& f) { EXPECT_FALSE(fs::exists(f.cache())); }},
      {"blanks name the same directory", "alpha", " alpha ",
       [](RobotFiles& f) { write_file(f.cache() / "alpha" / "config.json", "c"); }, std::nullopt,
       [](RobotFiles& f) { EXPECT_TRUE(fs::exists(f.cache() / "alpha" / "config.json")); }},
      {"existing destination", "alpha", " beta",
       [](RobotFiles& f) {
         write_file(f.cache() / "alpha" / "config.json", "a");
         fs::create_directories(f.cache() / "beta");
       },
       "Cannot rename robot cache from 'alpha' to ' beta': destination already exists",
       [](RobotFiles& f) {
         EXPECT_EQ(read_file(f.cache() / "alpha" / "config.json"), "a");
         EXPECT_TRUE(fs::is_empty(f.cache() / "beta"));
       }},
      // A dangling link does not "exist", yet a plain rename would replace it.
      {"dangling link at the destination is not replaced", "alpha", "beta",
       [](RobotFiles& f) {
         write_file(f.cache() / "alpha" / "config.json", "a");
         fs::create_symlink(f.home.path() / "nowhere", f.cache() / "beta");
       },
       "Cannot rename robot cache from 'alpha' to 'beta': destination already exists",
       [](RobotFiles& f) {
         // The link itself must survive, so the destination test cannot follow links.
         EXPECT_TRUE(fs::is_symlink(f.cache() / "beta"));
         EXPECT_EQ(read_file(f.cache() / "alpha" / "config.json"), "a");
       }},
      {"bad new nickname", "alpha", "a/b", {}, "Invalid nickname: path separators and null bytes are not allowed", {}},
      {"bad old nickname", "..", "beta", {}, "Invalid nickname: relative path segment is not allowed", {}},
      {"blank old nickname", " ", "beta", {}, "nickname cannot be empty", {}},
  };
  for (const auto& c : cases) {
    // The cases share one fixture, so leftovers such as the beta directory would change the
    // outcome of the next case.
    fs::remove_all(cache());
    if (c.setup) c.setup(*this);
    auto result = RobotFilesService::rename_robot_cache_dir(c.from, c.to);
    if (c.error) {
      ASSERT_FALSE(result) << c.what;
      EXPECT_EQ(result.error(), *c.error) << c.what;
    } else {
      EXPECT_TRUE(result) << c.what << ": " << result.error();
    }
    if (c.check) c.check(*this);
  }
}

// Three files are named a.json, but koch already has a b.json, so that one stays put and the call
// still succeeds. The name must match whole, which leaves a_left.json alone, and the stray file
// among the type directories is passed over.
TEST_F(RobotFiles, CalibrationFilesFollowTheNicknameWhereTheNewNameIsFree) {
  write_file(calibration("robots", "so101", "a.json"), "r1");
  write_file(calibration("robots", "koch", "a.json"), "r2");
  write_file(calibration("robots", "koch", "b.json"), "already b");
  write_file(calibration("robots", "so101", "a_left.json"), "left");
  write_file(calibration("teleoperators", "tandrell_leader", "a.json"), "t");
  write_file(cache() / "calibration" / "robots" / "stray-file", "not a type directory");

  std::vector<FileMove> moves;
  ASSERT_TRUE(RobotFilesService::rename_nickname_references(" a ", "b", &moves));
  EXPECT_EQ(read_file(calibration("robots", "so101", "b.json")), "r1");
  EXPECT_EQ(read_file(calibration("teleoperators", "tandrell_leader", "b.json")), "t");
  EXPECT_EQ(read_file(calibration("robots", "koch", "a.json")), "r2");
  EXPECT_EQ(read_file(calibration("robots", "koch", "b.json")), "already b");
  EXPECT_TRUE(fs::exists(calibration("robots", "so101", "a_left.json")));
  // The list holds the moves really made, not the skipped koch file, so undoing it restores
  // exactly those two.
  ASSERT_EQ(moves.size(), 2u);
  EXPECT_EQ(moves[0].from, calibration("teleoperators", "tandrell_leader", "a.json"));  // teleoperators first

  undo_file_moves(moves);
  EXPECT_EQ(read_file(calibration("robots", "so101", "a.json")), "r1");
  EXPECT_EQ(read_file(calibration("teleoperators", "tandrell_leader", "a.json")), "t");
}

TEST_F(RobotFiles, CalibrationRenameThatHasNothingToDo) {
  EXPECT_TRUE(RobotFilesService::rename_nickname_references("a", "b"));  // no calibration directory
  write_file(calibration("robots", "so101", "a.json"), "r");
  // After trimming, these pairs have a blank old name or two equal names. Unlike the cache
  // directory rename, which rejects a blank old nickname, this function treats it as nothing to
  // do.
  const std::pair<const char*, const char*> cases[] = {{" ", "b"}, {"a", " a "}, {"", ""}};
  for (const auto& [from, to] : cases) {
    EXPECT_TRUE(RobotFilesService::rename_nickname_references(from, to)) << from;
    EXPECT_TRUE(fs::exists(calibration("robots", "so101", "a.json"))) << from;
  }
}

TEST_F(RobotFiles, MovesNeverReplace) {
  write_file(home / "file", "source");
  write_file(home / "taken", "target");
  fs::create_directories(home / "dir" / "inside");
  fs::create_directories(home / "empty-dir");
  EXPECT_EQ(rename_no_replace(home / "file", home / "taken"), EEXIST);
  // A plain POSIX rename would let a directory replace an empty one, so this case shows that the
  // stricter rule holds for directories too.
  EXPECT_EQ(rename_no_replace(home / "dir", home / "empty-dir"), EEXIST);
  EXPECT_EQ(read_file(home / "taken"), "target");
  EXPECT_TRUE(fs::exists(home / "dir" / "inside"));
  EXPECT_EQ(rename_no_replace(home / "file", home / "moved"), 0);
  EXPECT_EQ(read_file(home / "moved"), "source");
  // A missing source is reported as an error at this level, although the nickname functions above
  // accept having nothing to move.
  EXPECT_EQ(rename_no_replace(home / "missing", home / "x"), ENOENT);
}

}  // namespace
}  // namespace studio
