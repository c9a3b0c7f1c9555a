// Helpers that leave their parent's process group (a session of their own) and are adopted
// by the program: reached by a stop through the recorded tree, and reaped once they end,
// while children that other code waits for keep their exit status.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include "process_fixtures.hpp"
#include "services/process/child_process.hpp"
#include "services/process/process_tree.hpp"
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
  ASSERT_TRUE(parent->wait_for(kWaitBound));
  ASSERT_TRUE(eventually([&] {
    auto info = proc_info(helper);
    return info && info->ppid == ::getpid();
  })) << "the helper was not adopted";
  ASSERT_EQ(::kill(helper, SIGKILL), 0);
  EXPECT_TRUE(eventually([&] { return gone(helper); })) << "left as " << proc_info(helper).value_or(ProcInfo{}).state;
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
  ASSERT_TRUE(parent->wait_for(kWaitBound));
  EXPECT_TRUE(parent->tree_running()) << "the helper was not recorded";
  EXPECT_TRUE(parent->signal_tree(SIGKILL));
  EXPECT_TRUE(eventually([&] { return !parent->tree_running(); }));
  EXPECT_TRUE(eventually([&] { return gone(helper); })) << "left as " << proc_info(helper).value_or(ProcInfo{}).state;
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

// The system call the thread `tid` of this process is blocked in; -1 while it runs.
long blocked_syscall_of_thread(pid_t tid) {
  const std::string text =
      read_process_file("/proc/self/task/" + std::to_string(tid) + "/syscall").value_or(std::string());
  if (text.empty() || text.starts_with("running")) return -1;
  return std::stol(text);
}

// A child spawned by another thread than the first is that thread's child: a listing that
// reads only the first thread's children misses it, and what it starts with it.
TEST(ProcessTree, ChildrenOfEveryThreadAreListed) {
  std::promise<pid_t> spawned;
  std::promise<void> checked;
  std::thread spawner([&] {
    auto child = ChildProcess::spawn({.argv = {"sleep", "1000"}, .stdout_mode = StdioMode::Null,
                                      .stderr_mode = StdioMode::Null});
    spawned.set_value(child ? static_cast<pid_t>((*child)->pid()) : 0);
    // The thread stays until the check is done: its children would pass to another thread.
    checked.get_future().wait();
    if (child) stop_group(*child, 0ms);
  });
  auto future = spawned.get_future();
  const auto pid = get_within(future, kWaitBound, "the other thread's spawn");
  bool listed = false;
  if (pid && *pid != 0) {
    const auto children = list_children(::getpid());
    listed = std::find(children.begin(), children.end(), *pid) != children.end();
  }
  checked.set_value();
  spawner.join();
  ASSERT_TRUE(pid && *pid != 0) << "the other thread's spawn failed";
  EXPECT_TRUE(listed) << "the child of the second thread is not listed";
}

// A child between its fork and its exec holds what the program holds (here: another child's
// output pipe, handed to it) and is not registered yet; the search for who holds a child's
// pipes waits until no spawn is under way, so it is never taken for that child's helper and
// killed by its stop. The spawn is held on a FIFO (the test hook) while the search starts.
TEST(OrphanReaper, AChildBeingSpawnedIsNotTakenForAnotherChildsHelper) {
  become_child_subreaper();
  TempDir dir;
  const auto fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto first = ChildProcess::spawn({.argv = {"sleep", "1000"}, .stderr_mode = StdioMode::Null});
  ASSERT_TRUE(first) << first.error();
  struct KillAtEnd {
    std::shared_ptr<ChildProcess> child;
    ~KillAtEnd() { stop_group(child, 0ms); }
  } kill_first{*first};
  auto first_out = (*first)->take_stdout();
  ASSERT_TRUE(first_out);

  ScopedEnv hook("TANDRELL_TEST_SPAWN_FIFO", fifo.string());
  auto second_spawned = std::async(std::launch::async, [&] {
    return ChildProcess::spawn({.argv = {"sleep", "1000"}, .stdout_mode = StdioMode::Null,
                                .stderr_mode = StdioMode::Null, .held_fds = {first_out->fd.get()}});
  });
  // However the case ends, the held spawn is let go: its future waits for it at the end.
  struct ReleaseAtEnd {
    const std::filesystem::path& fifo;
    std::future<std::expected<std::shared_ptr<ChildProcess>, std::string>>& spawn;
    ~ReleaseAtEnd() {
      const auto until = std::chrono::steady_clock::now() + kWaitBound;
      while (spawn.valid() && spawn.wait_for(10ms) != std::future_status::ready && std::chrono::steady_clock::now() < until)
        UniqueFd(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    }
  } release_at_end{fifo, second_spawned};
  pid_t parked = 0;
  ASSERT_TRUE(wait_until(
      [&] {
        for (pid_t child : list_children(::getpid()))
          if (child != static_cast<pid_t>((*first)->pid()) &&
              read_process_file("/proc/" + std::to_string(child) + "/syscall")
                  .value_or(std::string())
                  .starts_with(std::to_string(SYS_openat) + " "))
            parked = child;
        return parked != 0;
      },
      kWaitBound, "the second child held on the FIFO"));

  std::atomic<pid_t> searcher{0};
  std::atomic<bool> searched{false};
  std::thread search([&] {
    searcher = static_cast<pid_t>(::gettid());
    (*first)->record_tree();
    searched = true;
  });
  // Until the search is done or waits (for the spawn to be over).
  const bool settled = wait_until(
      [&] { return searched || (searcher != 0 && blocked_syscall_of_thread(searcher) == SYS_futex); }, kWaitBound,
      "the search for the first child's pipe holders");
  UniqueFd writer(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  const bool opened = writer.valid();
  auto second = get_within(second_spawned, kWaitBound, "the second spawn");
  search.join();
  ASSERT_TRUE(settled);
  ASSERT_TRUE(opened) << "the parked child does not read the FIFO";
  ASSERT_TRUE(second && *second) << "the second spawn failed";
  struct KillSecond {
    std::shared_ptr<ChildProcess> child;
    ~KillSecond() { stop_group(child, 0ms); }
  } kill_second{**second};

  (*first)->signal_tree(SIGKILL);
  // Only a TERM sent now ends the second child unless the first one's stop took it.
  ASSERT_TRUE((**second)->signal_group(SIGTERM));
  auto status = wait_for_end(***second, kWaitBound, "the end of the second child");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, std::optional<int>(SIGTERM)) << "the second child was stopped as the first one's helper: "
                                                         << describe_exit_status(*status);
}

}  // namespace
}  // namespace studio
