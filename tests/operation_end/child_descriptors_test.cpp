// With the watch on, a spawn hands its child a pipe that tells the watcher the exec happened:
// it closes with the exec, so the child and what it starts hold only the descriptors they
// were given, and the watcher does not take a running child for one still being spawned.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>

#include <gtest/gtest.h>

#include <algorithm>

#include <fmt/format.h>

#include "common/unique_fd.hpp"
#include "operation_end/watched.hpp"
#include "support/bounded_wait.hpp"
#include "support/support.hpp"

namespace studio {
namespace {

namespace fs = std::filesystem;
using namespace test_support;

std::vector<int> open_descriptors(pid_t pid) {
  std::vector<int> fds;
  for (const auto& entry : fs::directory_iterator(fmt::format("/proc/{}/fd", pid)))
    fds.push_back(std::stoi(entry.path().filename().string()));
  std::sort(fds.begin(), fds.end());
  return fds;
}

TEST(WatchedChildDescriptors, TheChildAndWhatItStartsHoldOnlyWhatTheyWereGiven) {
  ASSERT_TRUE(kWatching) << "the orphan watch did not start";
  TempDir dir;
  UniqueFd lock(::open((dir / "a.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(lock.valid());
  // The helper keeps what the shell holds; the shell answers once both run, then waits.
  SpawnOptions options{.argv = {"/bin/sh", "-c", "sleep 1000 &\necho $!\nread line\nkill $!"},
                       .stdin_mode = StdioMode::Pipe,
                       .stdout_mode = StdioMode::Pipe,
                       .stderr_mode = StdioMode::Null};
  options.held_fds = {lock.get()};
  auto child = ChildProcess::spawn(options);
  ASSERT_TRUE(child) << child.error();
  ASSERT_TRUE(orphan_watch_marker((*child)->serial())) << "the child was spawned without the watch";
  auto in = (*child)->take_stdin();
  auto out = (*child)->take_stdout();
  ASSERT_TRUE(in && out);
  auto helper = read_line_within(out->fd.get(), kWaitBound, "the child's helper's pid");
  ASSERT_TRUE(helper);
  struct Process {
    const char* what;
    pid_t pid;
    std::vector<int> given;
  };
  // The helper's output is the child's pipe and its input /dev/null, as the shell gives it.
  const Process processes[] = {
      {"the child", (*child)->pid(), {0, 1, 2, 3}},
      {"what the child starts", static_cast<pid_t>(std::stol(*helper)), {0, 1, 2, 3}},
  };
  for (const auto& p : processes) {
    EXPECT_EQ(open_descriptors(p.pid), p.given) << p.what << " holds a descriptor it was not given";
  }
  in->reset();
  EXPECT_TRUE(wait_for_end(**child, kWaitBound, "the child's end"));
  ::kill(processes[1].pid, SIGKILL);
}

}  // namespace
}  // namespace studio
