/*
 * Starts real programs through ChildProcess and ProgramRunner and checks what the child receives,
 * how its end is reported and what remains in this process afterwards. Most tests spawn, take the
 * pipes they need, read them under a time bound and then wait for the end, so a hanging child
 * fails a test instead of blocking it. Much of the evidence comes from /proc, so the tests need
 * Linux. The zombie and descriptor counts cover the whole test process, so children or descriptors
 * left by another test would disturb them.
 */
#include "services/process/child_process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fmt/format.h>

#include "process_fixtures.hpp"
#include "services/process/program_runner.hpp"

namespace studio {
namespace {

using namespace studio::test_support;
using namespace std::chrono_literals;

// Running out of time gives an empty text, so the caller sees a failed comparison and not an
// endless read.
std::string read_all(UniqueFd& fd) {
  return read_to_end_within(fd.get(), kWaitBound, "the child to close its output").value_or("");
}

TEST(ChildProcess, ArgumentsReachTheProgramVerbatimWithoutAShell) {
  TempDir dir;
  write_script(dir / "echo-args", "#!/bin/sh\nfor a in \"$@\"; do printf '<%s>\\n' \"$a\"; done\n");
  // A shell would expand, split or run these; the last one, an empty argument, must arrive as `<>`
  // and not vanish.
  const std::vector<std::string> args = {"$(touch pwned)", "a b", "; rm -rf x", "*", ""};
  SpawnOptions options;
  options.argv = {"echo-args"};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  // The program is named without a slash and is found because the lookup uses the PATH given to
  // the child. That PATH lacks the system directories, which the script can bear: its interpreter
  // has an absolute path and printf is built into the shell.
  options.env = {{"PATH", dir.path().string()}};
  options.cwd = dir.path();
  auto child = ChildProcess::spawn(options);
  ASSERT_TRUE(child) << child.error();
  auto out = (*child)->take_stdout();
  ASSERT_TRUE(out);
  EXPECT_EQ(read_all(out->fd), "<$(touch pwned)>\n<a b>\n<; rm -rf x>\n<*>\n<>\n");
  auto status = wait_for_end(**child, kWaitBound, "the end of echo-args");
  EXPECT_TRUE(status && status->success());
  EXPECT_FALSE(std::filesystem::exists(dir / "pwned"));
}

TEST(ChildProcess, EnvironmentWorkingDirectoryAndStreams) {
  TempDir dir;
  // The variable has to exist in this process first, so that the nullopt below has something to
  // remove. The script's `${...-unset}` prints "unset" only for an absent variable, not for an
  // empty one.
  ScopedEnv removed("STUDIO_TEST_REMOVED", "present");
  write_script(dir / "show", "#!/bin/sh\necho \"cwd=$(pwd)\"\necho \"set=$STUDIO_TEST_SET\"\n"
                             "echo \"removed=${STUDIO_TEST_REMOVED-unset}\"\necho oops >&2\nexit 3\n");
  RunOptions options;
  options.spawn.argv = {(dir / "show").string()};
  options.spawn.cwd = dir.path();
  options.spawn.env = {{"STUDIO_TEST_SET", "yes"}, {"STUDIO_TEST_REMOVED", std::nullopt}};
  options.timeout = kWaitBound;
  auto result = ProgramRunner::run(options);
  // An exit status of 3 is still a successful run; the error side is for a run that could not be
  // carried out, and a time-out is a flag within the result.
  ASSERT_TRUE(result) << result.error();
  ASSERT_FALSE(result->timed_out) << "timed out waiting for the show script to end";
  // The script's pwd reports the resolved directory, so the expected path is made canonical in
  // case the temporary directory is reached through a link.
  EXPECT_EQ(result->stdout_text,
            "cwd=" + std::filesystem::canonical(dir.path()).string() + "\nset=yes\nremoved=unset\n");
  EXPECT_EQ(result->stderr_text, "oops\n");
  EXPECT_EQ(result->status.code, 3);
  EXPECT_EQ(describe_exit_status(result->status), "exit status: 3");
}

// A failed exec comes back from spawn itself, as the system's text with its number, and not as a
// child that started and ended badly. A name without a slash is looked up on the PATH; a full path
// is tried as it stands.
TEST(ChildProcess, SpawnFailuresCarryTheSystemText) {
  TempDir dir;
  write_file(dir / "not-executable", "#!/bin/sh\n");
  struct Case {
    std::vector<std::string> argv;
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    std::string error;
  };
  const Case cases[] = {
      {{"no-such-program-anywhere"}, {{"PATH", dir.path().string()}}, "No such file or directory (os error 2)"},
      {{(dir / "missing").string()}, {}, "No such file or directory (os error 2)"},
      {{(dir / "not-executable").string()}, {}, "Permission denied (os error 13)"},
      // Found only on the PATH the child is given, never on ours.
      {{"sh"}, {{"PATH", dir.path().string()}}, "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    SpawnOptions options;
    options.argv = c.argv;
    options.env = c.env;
    auto child = ChildProcess::spawn(options);
    ASSERT_FALSE(child) << c.argv[0];
    EXPECT_EQ(child.error(), c.error) << c.argv[0];
  }
}

TEST(ChildProcess, RunsInItsOwnProcessGroupAndIsReapedWhenItDies) {
  SpawnOptions options;
  options.argv = {"sleep", "30"};
  auto child = ChildProcess::spawn(options);
  ASSERT_TRUE(child) << child.error();
  const auto pid = static_cast<pid_t>((*child)->pid());
  // The child leads a group of its own, so signal_group reaches its descendants too and spares the
  // test process.
  EXPECT_EQ(::getpgid(pid), pid);
  EXPECT_NE(::getpgid(pid), ::getpgrp());
  // The answer has three values: true while the child runs, false once it has ended but its handle
  // is still held, and nullopt after the handle is released.
  EXPECT_EQ(ChildProcess::is_own_child_running((*child)->pid()), true);

  ASSERT_TRUE((*child)->signal_group(SIGKILL));
  auto status = (*child)->wait_for(kWaitBound);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, SIGKILL);
  EXPECT_EQ(describe_exit_status(*status), "signal: 9 (SIGKILL)");
  EXPECT_EQ(ChildProcess::is_own_child_running((*child)->pid()), false);
  // Reaped: the pid no longer shows up as our zombie.
  EXPECT_TRUE(eventually([&] {
    auto info = proc_info(pid);
    // The number may already belong to an unrelated process, so an entry with another parent
    // counts as reaped too.
    return !info || info->ppid != ::getpid();
  }));
  child->reset();
  EXPECT_EQ(ChildProcess::is_own_child_running(static_cast<std::uint32_t>(pid)), std::nullopt);
}

TEST(ChildProcess, GrandchildrenOfAKilledGroupAreReapedToo) {
  // Makes this process the new parent of orphaned descendants, in place of init; without it the
  // grandchild would never become ours to reap.
  become_child_subreaper();
  TempDir dir;
  // The grandchild outlives its parent, then gets orphaned to us.
  write_script(dir / "tree", "#!/bin/sh\nsleep 30 &\necho $!\nwait\n");
  SpawnOptions options;
  options.argv = {(dir / "tree").string()};
  auto child = ChildProcess::spawn(options);
  ASSERT_TRUE(child) << child.error();
  auto out = (*child)->take_stdout();
  auto line = read_line_within(out->fd.get(), kWaitBound, "the grandchild's pid");
  ASSERT_TRUE(line);
  const pid_t grandchild = static_cast<pid_t>(std::stol(*line));
  ASSERT_TRUE(proc_info(grandchild));

  // Only the parent dies: the grandchild is orphaned to us, not to init.
  ASSERT_EQ(::kill(static_cast<pid_t>((*child)->pid()), SIGKILL), 0);
  ASSERT_TRUE((*child)->wait_for(kWaitBound));
  // The grandchild is handed over only when its parent dies, so the test waits until we are its
  // parent before killing it.
  ASSERT_TRUE(eventually([&] {
    auto info = proc_info(grandchild);
    return info && info->ppid == ::getpid();
  }));
  ASSERT_EQ(::kill(grandchild, SIGKILL), 0);
  // A zombie keeps its /proc entry, so only the disappearance of the entry proves that the
  // grandchild was reaped.
  EXPECT_TRUE(eventually([&] { return !proc_info(grandchild); })) << "left as " << proc_info(grandchild)->state;
  EXPECT_EQ(count_own_zombies(), 0);
}

TEST(ChildProcess, ThousandSpawnAndKillCyclesLeaveNoZombiesNorDescriptors) {
  const int fds_before = count_open_fds();
  for (int i = 0; i < 1000; ++i) {
    SpawnOptions options;
    options.argv = {"sleep", "30"};
    // A piped stdin adds one more descriptor to each cycle. It is never taken, so it has to close
    // together with the child's handle.
    options.stdin_mode = StdioMode::Pipe;
    auto child = ChildProcess::spawn(options);
    ASSERT_TRUE(child) << child.error();
    auto out = (*child)->take_stdout();  // taken pipes close with their holders
    // Even cycles send SIGTERM and odd ones SIGKILL, starting with SIGTERM at 0.
    ASSERT_TRUE((*child)->signal_group(i % 2 ? SIGKILL : SIGTERM));
    ASSERT_TRUE((*child)->wait_for(kWaitBound)) << "cycle " << i;
  }
  EXPECT_TRUE(eventually([] { return count_own_zombies() == 0; }));
  // The orphan reaper reads /proc on a thread of its own, so one look may catch its
  // descriptor open; a leak stays.
  EXPECT_TRUE(eventually([&] { return count_open_fds() <= fds_before; }))
      << "descriptors back to " << fds_before << "; still open: " << count_open_fds();
}

TEST(ChildProcess, SignalsWeIgnoreAreDefaultAgainInTheChild) {
  struct sigaction ignore{}, old{};
  ignore.sa_handler = SIG_IGN;
  // An ignored signal stays ignored across exec, unlike one with a handler, so the child would
  // inherit this unless spawn resets it.
  sigaction(SIGPIPE, &ignore, &old);
  auto result = ProgramRunner::run({"grep", "SigIgn", "/proc/self/status"}, kWaitBound);
  // Put back before the first ASSERT, which leaves the function when it fails and would keep
  // SIGPIPE ignored for the tests that follow.
  sigaction(SIGPIPE, &old, nullptr);
  ASSERT_TRUE(result) << result.error();
  ASSERT_EQ(result->stdout_text.rfind("SigIgn:\t", 0), 0u) << result->stdout_text;
  // The label and its tab take 8 characters, and a hex mask follows in which signal n is bit n-1.
  // SIGPIPE is 13, so the bit tested is 12, or 0x1000.
  const auto ignored = std::stoull(result->stdout_text.substr(8), nullptr, 16);
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << result->stdout_text;
}

// A lock handed to the child stays held while the child (or what it left) runs, also once the
// caller let go of its own copy; nothing else of ours reaches the child.
TEST(ChildProcess, HeldDescriptorsReachTheChildInOrderAndNothingElse) {
  TempDir dir;
  // The final read keeps the script alive, and its descriptors open to inspection, until the test
  // closes its stdin.
  write_script(dir / "fds", "#!/bin/sh\nls /proc/$$/fd | sort -n | tr '\\n' ' '\necho\nread line\n");
  auto open_lock = [&](const char* name) {
    // Close-on-exec keeps our own copies out of the child, so what it has at 3 and 4 can only come
    // from held_fds.
    return UniqueFd(::open((dir / name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  };
  UniqueFd first = open_lock("a.lock"), second = open_lock("b.lock");
  ASSERT_EQ(::flock(first.get(), LOCK_EX | LOCK_NB), 0);
  SpawnOptions options;
  options.argv = {(dir / "fds").string()};
  options.stdin_mode = StdioMode::Pipe;
  // Listed in the reverse of the order they were opened, so that numbering by list order can be
  // told from numbering by descriptor: b.lock must become 3 and a.lock 4.
  options.held_fds = {second.get(), first.get()};
  auto child = ChildProcess::spawn(options);
  ASSERT_TRUE(child) << child.error();
  auto in = (*child)->take_stdin();
  auto out = (*child)->take_stdout();
  ASSERT_TRUE(in && out);
  // The script's own descriptor for reading itself may sit above the held ones.
  auto listed = read_line_within(out->fd.get(), kWaitBound, "the child's list of descriptors");
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->starts_with("0 1 2 3 4")) << *listed;
  struct stat at3{}, at4{}, a{}, b{};
  ASSERT_EQ(::stat(fmt::format("/proc/{}/fd/3", (*child)->pid()).c_str(), &at3), 0);
  ASSERT_EQ(::stat(fmt::format("/proc/{}/fd/4", (*child)->pid()).c_str(), &at4), 0);
  ::fstat(first.get(), &a);
  ::fstat(second.get(), &b);
  EXPECT_EQ(at3.st_ino, b.st_ino) << "fd 3 is the first held descriptor";
  EXPECT_EQ(at4.st_ino, a.st_ino) << "fd 4 is the second held descriptor";
  // A flock belongs to the open file, which our descriptor and the child's copy share, so closing
  // ours does not release it.
  first.reset();
  // Opening the file again gives a separate open file, which has to compete for the lock; a
  // duplicate of the first descriptor would share it.
  UniqueFd other = open_lock("a.lock");
  EXPECT_NE(::flock(other.get(), LOCK_EX | LOCK_NB), 0) << "the child holds the lock";
  // Closing the pipe ends the script's read. The script then exits, its copy closes and the lock
  // is free.
  in->reset();
  auto status = wait_for_end(**child, kWaitBound, "the end of the fds script");
  ASSERT_TRUE(status);
  EXPECT_EQ(::flock(other.get(), LOCK_EX | LOCK_NB), 0) << "the lock went with the child";
}

}  // namespace
}  // namespace studio
