/*
 * Checks how a remote session's keyboard state reaches disk, from a nickname to a file only its
 * owner can read. The nickname becomes a file name stem, a private directory is prepared or
 * chosen, a uniquely named file is created in it, and later writes replace that file's content.
 * Creation has to come first, because a write refuses a path that does not exist or is a link. The
 * tests use real temporary directories and compare modes, contents and exact error texts.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "modules/control/services/remote_control/remote_teleop_service.hpp"
#include "modules/control/services/remote_control/session_files.hpp"
#include "support/support.hpp"

namespace studio {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::TempDir;
using test_support::ScopedEnv;
using test_support::write_file;

TEST(KeyStateNames, NicknameSanitisedPerCharacter) {
  struct Case {
    const char* nickname;
    const char* stem;
  };
  const Case cases[] = {{"Arm 1", "tandrell-keyboard-Arm_1"},
                        {"Arm-1", "tandrell-keyboard-Arm_1"},
                        {"B\u00fcro 2", "tandrell-keyboard-B_ro_2"},
                        {"../x", "tandrell-keyboard-___x"},
                        {"\U0001F916bot", "tandrell-keyboard-_bot"}};
  for (const auto& c : cases) EXPECT_EQ(RemoteTeleopService::keyboard_state_stem(c.nickname), c.stem) << c.nickname;
}

// Uses lstat, so a link reports its own mode and not its target's. A failed lookup gives 0, which
// fails the comparisons with 0700 and 0600. The mask keeps the setuid, setgid and sticky bits, so
// those would fail them too.
mode_t mode_of(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST(SessionFiles, EachSessionGetsItsOwnPrivateFile) {
  TempDir d;
  fs::path dir = d / "private";
  ASSERT_TRUE(SessionFiles::ensure_private_dir(dir));
  EXPECT_EQ(mode_of(dir), 0700u);
  auto first = SessionFiles::create_session_file(dir, "tandrell-keyboard-Arm_1", ".json", "[]");
  // Same stem on purpose: the part added after "Arm_1-" must keep the two files apart.
  auto second = SessionFiles::create_session_file(dir, "tandrell-keyboard-Arm_1", ".json", "[]");
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  EXPECT_EQ(mode_of(*first), 0600u);
  EXPECT_TRUE(first->filename().string().starts_with("tandrell-keyboard-Arm_1-"));
  EXPECT_EQ(first->extension(), ".json");

  // A new session's writes and its removal leave the older file alone.
  ASSERT_TRUE(RemoteTeleopService::write_keyboard_state(*first, {"escape"}));
  ASSERT_TRUE(RemoteTeleopService::write_keyboard_state(*second, {"w", "shift"}));
  SessionFiles::remove_session_file(*second);
  EXPECT_EQ(read_file(*first), R"(["escape"])");
  EXPECT_FALSE(fs::exists(*second));
}

TEST(SessionFiles, KeysAreWrittenCompactlyAndOnlyIntoExistingFiles) {
  TempDir d;
  auto file = SessionFiles::create_session_file(d.path(), "k", ".json", "[]");
  ASSERT_TRUE(file);
  EXPECT_EQ(read_file(*file), "[]");
  struct Case {
    std::vector<std::string> keys;
    const char* content;
  };
  // The order matters: "[]" follows the 13 characters of the first case, so leftover bytes would
  // show if the write did not shorten the file.
  const Case cases[] = {{{"w", "shift"}, R"(["w","shift"])"}, {{}, "[]"}, {{"\"q\""}, R"(["\"q\""])"}};
  for (const auto& c : cases) {
    ASSERT_TRUE(RemoteTeleopService::write_keyboard_state(*file, c.keys));
    EXPECT_EQ(read_file(*file), c.content);
  }
  // A write must not create its file, or a late one could bring back a session file already
  // removed.
  auto gone = RemoteTeleopService::write_keyboard_state(d / "missing.json", {"w"});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "Failed to update keyboard state at " + (d / "missing.json").string() +
                              ": No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(d / "missing.json"));
}

TEST(SessionFiles, LinksAreNeverFollowed) {
  TempDir d;
  write_file(d / "victim", "precious");
  fs::create_symlink(d / "victim", d / "link.json");
  // The target exists and is writable, so the link itself is the reason for the refusal. Reading
  // the victim afterwards shows it was not truncated before the write failed.
  auto written = RemoteTeleopService::write_keyboard_state(d / "link.json", {"w"});
  EXPECT_FALSE(written);
  EXPECT_EQ(read_file(d / "victim"), "precious");
}

TEST(SessionFiles, PrivateDirectoryRefusedWhenOthersCouldEnterOrItIsALink) {
  TempDir d;
  // Modes are set with chmod because the umask limits what create_directories grants.
  fs::create_directories(d / "open");
  ::chmod((d / "open").c_str(), 0777);
  fs::create_directories(d / "real");
  ::chmod((d / "real").c_str(), 0700);
  fs::create_directory_symlink(d / "real", d / "link");
  write_file(d / "file", "");
  struct Case {
    const char* name;
    const char* why;
  };
  // The link points at "real", which is accepted below, so it is refused for being a link and not
  // for its target's mode.
  const Case cases[] = {{"open", "open to other users"}, {"link", "not a directory"}, {"file", "not a directory"}};
  for (const auto& c : cases) {
    auto r = SessionFiles::ensure_private_dir(d / c.name);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), "Failed to prepare private directory " + (d / c.name).string() + ": " + c.why);
  }
  EXPECT_TRUE(SessionFiles::ensure_private_dir(d / "real"));
}

TEST(SessionFiles, PrivateDirectoryIsTheUsersOwnOrFreshPerApplication) {
  TempDir d;
  fs::create_directories(d / "tmp");
  fs::create_directories(d / "runtime");
  fs::create_directories(d / "shared");
  ::chmod((d / "runtime").c_str(), 0700);
  ::chmod((d / "shared").c_str(), 0777);
  ScopedEnv tmp("TMPDIR", (d / "tmp").string());
  // Another user's squatter on the old predictable name blocks nothing.
  write_file(d / "tmp" / ("halvex-studio-" + std::to_string(::geteuid())), "squatter");

  struct Case {
    std::optional<std::string> runtime;
    bool in_runtime;
  };
  const Case cases[] = {{(d / "runtime").string(), true},
                        {(d / "shared").string(), false},  // open to others: not ours alone
                        {"relative", false},
                        {std::nullopt, false}};
  // Shared by all cases: after the first case yields the runtime directory, the second must still
  // move to TMPDIR rather than reuse that answer.
  SessionFiles::PrivateDirs dirs;
  for (const auto& c : cases) {
    ScopedEnv runtime("XDG_RUNTIME_DIR", c.runtime);
    auto dir = SessionFiles::private_dir(dirs);
    ASSERT_TRUE(dir) << c.runtime.value_or("unset") << ": " << dir.error();
    EXPECT_EQ(mode_of(*dir), 0700u);
    if (c.in_runtime) {
      EXPECT_EQ(*dir, d / "runtime" / "halvex-studio");
    } else {
      EXPECT_EQ(dir->parent_path(), d / "tmp");
      EXPECT_TRUE(dir->filename().string().starts_with("halvex-studio-" + std::to_string(::geteuid()) + "-"));
      EXPECT_EQ(SessionFiles::private_dir(dirs), dir);  // one per application
    }
  }
  // Another application makes its own.
  ScopedEnv unset("XDG_RUNTIME_DIR", std::nullopt);
  SessionFiles::PrivateDirs other;
  // The loop already made a directory through dirs, while other starts empty; both use the same
  // TMPDIR and user id, so only the ending of the name can differ.
  auto mine = SessionFiles::private_dir(dirs);
  auto theirs = SessionFiles::private_dir(other);
  ASSERT_TRUE(mine && theirs);
  EXPECT_NE(*mine, *theirs);
}

}  // namespace
}  // namespace studio
