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
#include <vector>

#include <gtest/gtest.h>

#include "common/replace_file.hpp"
#include "common/unique_fd.hpp"
#include "support/bounded_wait.hpp"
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
  auto ended = test_support::wait_for_exit(child, test_support::kWaitBound, "the save to stop itself before its rename");
  ASSERT_TRUE(ended);
  const int status = *ended;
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

// The cleaner takes exactly the siblings a dead save of this target leaves: its prefix, then
// the random part's length and alphabet. Anything that only looks like one stays, and so does
// a sibling a live writer still holds.
TEST(ReplaceFile, TheCleanerRemovesOnlyDeadSiblingsOfItsOwnTarget) {
  enum class Entry { File, Held, Folder, Link };
  struct Case {
    const char* what;
    std::string name;
    Entry entry;
    bool removed;
  };
  const std::string own = ".settings.json.tmp-";
  const Case cases[] = {
      {"a dead save's sibling", own + "k3x9q0za7m2b", Entry::File, true},
      {"a dead save's sibling of digits only", own + "012345678901", Entry::File, true},
      {"one character short", own + "k3x9q0za7m2", Entry::File, false},
      {"one character long", own + "k3x9q0za7m2bc", Entry::File, false},
      {"twice the length", own + "k3x9q0za7m2bk3x9q0za7m2b", Entry::File, false},
      {"no random part", own, Entry::File, false},
      {"an upper-case letter", own + "k3x9q0Za7m2b", Entry::File, false},
      {"a character outside the alphabet", own + "k3x9q0za7m_b", Entry::File, false},
      {"another target's sibling", ".settings.jsonx.tmp-k3x9q0za7m2b", Entry::File, false},
      {"without the leading dot", "settings.json.tmp-k3x9q0za7m2b", Entry::File, false},
      {"a live writer's sibling", own + "k3x9q0za7m2b", Entry::Held, false},
      {"a folder", own + "k3x9q0za7m2b", Entry::Folder, false},
      {"a link", own + "k3x9q0za7m2b", Entry::Link, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const fs::path target = dir.path() / "settings.json";
    const fs::path entry = dir.path() / c.name;
    const fs::path linked = dir.path() / "elsewhere" / "kept";
    UniqueFd held;
    switch (c.entry) {
      case Entry::File: write_file(entry, "left"); break;
      case Entry::Held:
        write_file(entry, "left");
        held.reset(::open(entry.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(held.valid());
        ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
        break;
      case Entry::Folder: fs::create_directories(entry / "inside"); break;
      case Entry::Link:
        write_file(linked, "left");
        fs::create_symlink(linked, entry);
        break;
    }

    ASSERT_TRUE(replace_file(target, "new"));
    EXPECT_EQ(read_file(target), "new");
    std::set<std::string> expected{"settings.json"};
    if (!c.removed) expected.insert(c.name);
    if (c.entry == Entry::Link) expected.insert("elsewhere");
    EXPECT_EQ(names_in(dir.path()), expected);
    if (c.entry == Entry::Link) {
      EXPECT_EQ(read_file(linked), "left");
    }
  }
}

// A save reaches the disk in order: the sibling's bytes before the rename, the folder's new
// entry after it. Without the first a crash could leave the target empty; without the second
// it could bring the old file back after the save reported success.
TEST(ReplaceFile, TheSiblingIsSyncedBeforeTheRenameAndTheFolderAfterIt) {
  TempDir dir;
  const fs::path target = dir.path() / "settings.json";
  write_file(target, "old");
  struct stat folder{};
  ASSERT_EQ(::stat(dir.path().c_str(), &folder), 0);

  std::vector<std::string> synced;
  ino_t synced_file = 0;
  ReplaceOptions options;
  options.sync = [&](int fd) {
    struct stat st{};
    if (::fstat(fd, &st) != 0) {
      synced.push_back("an unknown descriptor");
    } else if (S_ISDIR(st.st_mode)) {
      const bool parent = st.st_dev == folder.st_dev && st.st_ino == folder.st_ino;
      synced.push_back(std::string(parent ? "the folder" : "another folder") + " while the target holds '" +
                       read_file(target) + "'");
    } else {
      // The descriptor is write-only: its bytes are read through its name.
      const fs::path name = fs::read_symlink("/proc/self/fd/" + std::to_string(fd));
      const bool sibling = name.parent_path() == dir.path() && name.filename().string().starts_with(".settings.json.tmp-");
      synced.push_back(std::string(sibling ? "the sibling" : "another file") + " holding '" + read_file(name) +
                       "' while the target holds '" + read_file(target) + "'");
      synced_file = st.st_ino;
    }
    return ::fsync(fd);
  };
  ASSERT_TRUE(replace_file(target, "new", options));
  EXPECT_EQ(synced, (std::vector<std::string>{"the sibling holding 'new' while the target holds 'old'",
                                              "the folder while the target holds 'new'"}));
  struct stat landed{};
  ASSERT_EQ(::stat(target.c_str(), &landed), 0);
  EXPECT_EQ(landed.st_ino, synced_file) << "the synced file is not the one renamed over the target";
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
