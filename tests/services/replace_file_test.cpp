// The one writer of stored files: what a crash, a stale sibling, a busy sibling and a link at
// the target leave behind.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "common/replace_file.hpp"
#include "common/unique_fd.hpp"
#include "support/support.hpp"

namespace studio {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

mode_t mode_of(const fs::path& path) {
  struct stat st{};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode;
}

// A save that dies between its write and its rename: the child stops itself there, so the
// moment does not depend on the machine's speed.
TEST(ReplaceFile, ASaveKilledBeforeItsRenameLeavesTheOldFileAndTheNextSaveClearsItsLeftover) {
  TempDir dir;
  const fs::path target = dir.path() / "settings.json";
  write_file(target, "old");

  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ReplaceOptions options{.mode = kOwnerOnlyMode, .before_rename = [](const fs::path&) { ::raise(SIGKILL); }};
    (void)replace_file(target, "new content that never lands", options);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  EXPECT_EQ(read_file(target), "old");
  ASSERT_EQ(names_in(dir.path()).size(), 2u) << "the killed save's sibling is there";

  // Another file's leftover in the same folder is not this save's to clear.
  const fs::path other = dir.path() / ".other.json.tmp-abcdefghijkl";
  write_file(other, "someone else's");

  ASSERT_TRUE(replace_file(target, "newer", kOwnerOnlyMode));
  EXPECT_EQ(read_file(target), "newer");
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"settings.json", other.filename().string()}));
}

// A save that comes while another is still filling its sibling leaves that sibling alone: the
// first save then lands as if nothing had happened.
TEST(ReplaceFile, ASaveLeavesTheSiblingOfAWriterStillAtWork) {
  TempDir dir;
  const fs::path target = dir.path() / "pairing.json";
  write_file(target, "old");
  std::set<std::string> during;
  bool inner_saved = false;
  ReplaceOptions outer;
  outer.before_rename = [&](const fs::path& temp) {
    inner_saved = bool(replace_file(target, "inner"));
    EXPECT_TRUE(fs::exists(temp)) << temp;
    during = names_in(dir.path());
  };
  ASSERT_TRUE(replace_file(target, "outer", outer));
  EXPECT_TRUE(inner_saved);
  EXPECT_EQ(during.size(), 2u);
  EXPECT_EQ(read_file(target), "outer");
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"pairing.json"}));
}

// A leftover that looks like a sibling but is locked by someone (a writer in another process)
// stays; one nobody holds goes, whatever its age.
TEST(ReplaceFile, OnlySiblingsNobodyHoldsAreCleared) {
  TempDir dir;
  const fs::path target = dir.path() / "robot.json";
  const fs::path held = dir.path() / ".robot.json.tmp-held00000000";
  const fs::path stale = dir.path() / ".robot.json.tmp-stale0000000";
  write_file(held, "busy");
  write_file(stale, "dead");
  UniqueFd lock(::open(held.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(lock.valid());
  ASSERT_EQ(::flock(lock.get(), LOCK_EX), 0);

  ASSERT_TRUE(replace_file(target, "{}"));
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"robot.json", held.filename().string()}));
  lock.reset();
  ASSERT_TRUE(replace_file(target, "{}"));
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"robot.json"}));
}

// A link at the target is replaced by a plain file; what it named keeps its bytes.
TEST(ReplaceFile, ALinkAtTheTargetIsReplacedNeverWrittenThrough) {
  struct Case {
    const char* name;
    std::optional<mode_t> mode;
    mode_t umask;
    mode_t expected;
  };
  const Case cases[] = {
      {"owner-only under an open umask", kOwnerOnlyMode, 0, 0600},
      {"owner-only under a umask that takes the owner's write", kOwnerOnlyMode, 0277, 0600},
      {"default permissions", std::nullopt, 022, 0644},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path victim = dir.path() / "elsewhere" / "victim";
    write_file(victim, "untouched");
    ::chmod(victim.c_str(), 0644);
    const fs::path target = dir.path() / "credentials.json";
    fs::create_symlink(victim, target);

    mode_t old_mask = ::umask(c.umask);
    auto replaced = replace_file(target, "secret", c.mode);
    ::umask(old_mask);
    ASSERT_TRUE(replaced) << replaced.error().error;
    EXPECT_TRUE(S_ISREG(mode_of(target)));
    EXPECT_EQ(mode_of(target) & 07777, c.expected);
    EXPECT_EQ(read_file(target), "secret");
    EXPECT_EQ(read_file(victim), "untouched");
    EXPECT_EQ(mode_of(victim) & 07777, 0644u);
  }
}

// A failed save leaves the target as it was and nothing beside it.
TEST(ReplaceFile, AFailedSaveLeavesNoSibling) {
  TempDir dir;
  const fs::path target = dir.path() / "marker";
  fs::create_directories(target / "inside");  // a rename cannot put a file over it
  auto replaced = replace_file(target, "ok");
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error().step, ReplaceStep::Write);
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"marker"}));
}

}  // namespace
}  // namespace studio
