// Helpers that leave their parent's process group (a session of their own) and are adopted
// by the program: reached by a stop through the recorded tree, and reaped once they end,
// while children that other code waits for keep their exit status.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "process_fixtures.hpp"
#include "services/process/child_process.hpp"
#include "services/process/tree_stop.hpp"

extern char** environ;

namespace studio {
namespace {

using namespace studio::test_support;
using namespace std::chrono_literals;

std::string read_line(UniqueFd& fd) {
  return read_line_within(fd.get(), kWaitBound, "the helper's pid").value_or("");
}

// Gone from the process table: neither running nor left as anyone's zombie.
bool gone(pid_t pid) { return !proc_info(pid); }

// A script that starts `setsid sleep 1000`, tells its pid and then does `then`.
std::shared_ptr<ChildProcess> spawn_with_escaped_helper(TempDir& dir, const std::string& then, pid_t& helper) {
  write_script(dir / "parent", "#!/bin/sh\nsetsid sleep 1000 &\necho $!\n" + then);
  SpawnOptions options;
  options.argv = {(dir / "parent").string()};
  auto child = ChildProcess::spawn(options);
  EXPECT_TRUE(child) << child.error();
  if (!child) return nullptr;
  auto out = (*child)->take_stdout();
  helper = static_cast<pid_t>(std::stol(read_line(out->fd)));
  // setsid runs in the helper after its pid was told.
  EXPECT_TRUE(eventually([&] { return ::getsid(helper) == helper; })) << "the helper did not leave the group";
  return *child;
}

TEST(OrphanReaper, AHelperThatLeftTheGroupIsReapedOnceItEnds) {
  become_child_subreaper();
  TempDir dir;
  pid_t helper = 0;
  auto parent = spawn_with_escaped_helper(dir, "", helper);
  ASSERT_TRUE(parent);
  ASSERT_TRUE(parent->wait_for(10s));
  ASSERT_TRUE(eventually([&] {
    auto info = proc_info(helper);
    return info && info->ppid == ::getpid();
  })) << "the helper was not adopted";
  ASSERT_EQ(::kill(helper, SIGKILL), 0);
  EXPECT_TRUE(eventually([&] { return gone(helper); })) << "left as " << proc_info(helper)->state;
}

TEST(OrphanReaper, TheTreeSignalReachesHelpersThatLeftTheGroup) {
  become_child_subreaper();
  TempDir dir;
  pid_t helper = 0;
  auto parent = spawn_with_escaped_helper(dir, "while :; do sleep 0.05; done\n", helper);
  ASSERT_TRUE(parent);
  // Recorded while the parent still holds it; the parent is gone before the helper is killed.
  parent->record_tree();
  ASSERT_TRUE(parent->signal_group(SIGKILL));
  ASSERT_TRUE(parent->wait_for(10s));
  EXPECT_TRUE(parent->tree_running()) << "the helper was not recorded";
  EXPECT_TRUE(parent->signal_tree(SIGKILL));
  EXPECT_TRUE(eventually([&] { return !parent->tree_running(); }));
  EXPECT_TRUE(eventually([&] { return gone(helper); })) << "left as " << proc_info(helper)->state;
}

// The pid a script wrote to `file`, once written whole; 0 before.
pid_t written_pid(const std::filesystem::path& file) {
  const std::string text = read_file(file);
  return text.ends_with('\n') ? static_cast<pid_t>(std::stol(text)) : 0;
}

// Two levels down: the child starts a child, and that one a grandchild in a session of its own.
// Once the group has gone (a stop's request ends it), the grandchild is found only through what
// was recorded before, so a record that pins only the child's own children misses it.
TEST(OrphanReaper, AStopReachesAGrandchildThatLeftTheGroupTwoLevelsDown) {
  become_child_subreaper();
  TempDir dir;
  write_script(dir / "top", "#!/bin/sh\n\"$(dirname \"$0\")/middle\" &\nwait\n");
  write_script(dir / "middle", "#!/bin/sh\necho $$ > \"$(dirname \"$0\")/middle.pid\"\n"
                               "setsid \"$(dirname \"$0\")/bottom\" &\nwait\n");
  write_script(dir / "bottom", "#!/bin/sh\necho $$ > \"$(dirname \"$0\")/bottom.pid\"\nexec sleep 1000\n");
  SpawnOptions options;
  options.argv = {(dir / "top").string()};
  options.stdout_mode = StdioMode::Null;
  options.stderr_mode = StdioMode::Null;
  auto spawned = ChildProcess::spawn(options);
  ASSERT_TRUE(spawned) << spawned.error();
  std::shared_ptr<ChildProcess> top = *spawned;
  const auto top_pid = static_cast<pid_t>(top->pid());

  pid_t middle = 0, bottom = 0;
  const bool chain = eventually(
      [&] {
        middle = written_pid(dir / "middle.pid");
        bottom = written_pid(dir / "bottom.pid");
        if (middle == 0 || bottom == 0) return false;
        auto m = proc_info(middle), b = proc_info(bottom);
        return m && b && m->ppid == top_pid && b->ppid == middle && ::getsid(bottom) == bottom;
      },
      30s);
  // Held apart from the code under test, to see the grandchild end and to kill it if it does not.
  std::optional<PinnedProcess> grandchild;
  if (bottom != 0) {
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, bottom, 0));
    if (fd >= 0) grandchild.emplace(bottom, UniqueFd(fd));
  }
  struct KillAtEnd {
    std::optional<PinnedProcess>& held;
    std::shared_ptr<ChildProcess> child;
    ~KillAtEnd() {
      if (held) held->signal(SIGKILL);
      child->signal_group(SIGKILL);
    }
  } kill_at_end{grandchild, top};
  ASSERT_TRUE(chain && grandchild) << "the chain top -> middle -> grandchild in a session of its own";

  top->record_tree();
  ASSERT_TRUE(top->signal_group(SIGKILL));
  ASSERT_TRUE(top->wait_for(30s)) << "the top of the chain to be reaped";
  ASSERT_TRUE(eventually([&] {
    auto b = proc_info(bottom);
    return !b || b->ppid != middle;
  }, 30s)) << "the grandchild to lose its parent";
  ASSERT_TRUE(grandchild->running()) << "the grandchild ended with its parent";

  stop_group(top, 0ms);
  EXPECT_TRUE(eventually([&] { return !grandchild->running(); }, 30s))
      << "the grandchild that left the group two levels down to be stopped";
}

TEST(OrphanReaper, ChildrenOthersWaitForKeepTheirStatus) {
  become_child_subreaper();
  std::atomic<bool> done{false};
  std::thread reaper([&] {
    while (!done) reap_adopted_orphans();
  });

  // Started by other code in the program's own group and waited for by it.
  std::vector<std::string> words = {"sh", "-c", "exit 7"};
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t other = 0;
  ASSERT_EQ(::posix_spawnp(&other, "sh", nullptr, nullptr, argv.data(), environ), 0);
  siginfo_t info{};
  ASSERT_TRUE(eventually([&] {
    return ::waitid(P_PID, static_cast<id_t>(other), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == other;
  }));
  int raw = 0;
  ASSERT_EQ(::waitpid(other, &raw, 0), other) << "the reaper took a child another waiter owns";
  EXPECT_EQ(WEXITSTATUS(raw), 7);

  // Our own children, ending while the reaper runs.
  for (int i = 0; i < 200; ++i) {
    SpawnOptions options;
    options.argv = {"sh", "-c", "exit 5"};
    auto child = ChildProcess::spawn(options);
    ASSERT_TRUE(child) << child.error();
    auto status = wait_for_end(**child, kWaitBound, "the end of `sh -c 'exit 5'`, run " + std::to_string(i));
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, std::optional<int>(5)) << "run " << i;
  }
  done = true;
  reaper.join();
}

}  // namespace
}  // namespace studio
