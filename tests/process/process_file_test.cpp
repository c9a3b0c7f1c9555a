// Reading /proc for a process that ends under the reader: its entry goes when it is reaped, and
// a read begun before that fails with ESRCH. Either way the process has gone; no reader throws
// or takes it for an error.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <exception>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/file_io.hpp"
#include "common/unique_fd.hpp"
#include "process_fixtures.hpp"
#include "services/process/marked_processes.hpp"
#include "services/process/process_tree.hpp"
#include "support/bounded_wait.hpp"
#include "support/process_state.hpp"

extern char** environ;

namespace studio {
namespace {

using namespace studio::test_support;

constexpr const char* kMark = "PROCESS_FILE_TEST_MARK=";

// A `sleep` of our own, outside any waiter (only the test reaps it), carrying kMark with 42.
pid_t spawn_sleep() {
  std::vector<std::string> words = {"sleep", "1000"};
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  std::string mark = std::string(kMark) + "42";
  std::vector<char*> envp;
  for (char** e = environ; *e; ++e) envp.push_back(*e);
  envp.push_back(mark.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  return ::posix_spawnp(&pid, "sleep", nullptr, nullptr, argv.data(), envp.data()) == 0 ? pid : 0;
}

bool kill_and_reap(pid_t pid) {
  int raw = 0;
  return ::kill(pid, SIGKILL) == 0 && ::waitpid(pid, &raw, 0) == pid;
}

TEST(ProcessFiles, AFileOfAProcessThatHasGoneReadsAsGone) {
  const pid_t pid = spawn_sleep();
  ASSERT_GT(pid, 0) << "sleep did not start";
  // A case that stops early leaves no sleep behind.
  struct ReapAtEnd {
    pid_t pid;
    bool reaped = false;
    ~ReapAtEnd() {
      if (!reaped) kill_and_reap(pid);
    }
  } reap_at_end{pid};
  // posix_spawn returns once the child has let go of our memory, before its exec has set up
  // the new image's environment: the files are opened once the mark shows.
  ASSERT_TRUE(wait_until([&] { return marked_serial(pid, kMark) == std::optional<std::uint64_t>(42); }, kWaitBound,
                         "the mark of the running sleep"));
  const std::vector<std::string> names = {"stat", "status", "cmdline", "environ", "syscall",
                                          "task/" + std::to_string(pid) + "/children"};
  // Opened while the process runs; read through /proc/self/fd once it has been reaped, the
  // read finds what a reader finds whose open came just before the reap.
  std::map<std::string, UniqueFd> opened;
  for (const auto& name : names) {
    const std::string path = "/proc/" + std::to_string(pid) + "/" + name;
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_TRUE(fd.valid()) << path << " while the process runs";
    opened.emplace(name, std::move(fd));
  }
  ASSERT_TRUE(read_process_file("/proc/" + std::to_string(pid) + "/stat").value_or("").starts_with(std::to_string(pid)))
      << "the stat of a running process";
  reap_at_end.reaped = true;
  ASSERT_TRUE(kill_and_reap(pid)) << "the sleep to be killed and reaped";
  const std::string begun_stat = "/proc/self/fd/" + std::to_string(opened.at("stat").get());
  const auto raw = read_whole_file(begun_stat);
  ASSERT_TRUE(!raw && raw.error() == ESRCH) << "the read begun before the reap to fail as the kernel fails it";

  for (const auto& name : names) {
    for (const auto& [moment, path] : {std::pair{"read begun before the reap", "/proc/self/fd/" +
                                                                                  std::to_string(opened.at(name).get())},
                                       std::pair{"read after the reap", "/proc/" + std::to_string(pid) + "/" + name}}) {
      std::optional<std::string> read;
      try {
        read = read_process_file(path);
      } catch (const std::exception& error) {
        ADD_FAILURE() << name << ", " << moment << ": threw " << error.what();
        continue;
      }
      EXPECT_EQ(read.value_or(""), "") << name << ", " << moment << ": the content of a process that has gone";
    }
  }
  // And the readers of the process table built on it say so.
  EXPECT_FALSE(proc_info(pid)) << "proc_info of the reaped sleep";
  EXPECT_FALSE(process_running(pid)) << "process_running of the reaped sleep";
  EXPECT_TRUE(list_children(pid).empty()) << "list_children of the reaped sleep";
  EXPECT_FALSE(marked_serial(pid, kMark)) << "marked_serial of the reaped sleep";
}

// The readers of the process table, each looking at a process again and again while it ends
// and is reaped: none throws. Many rounds, so some read lands between an open and its read.
TEST(ProcessFiles, ReadersLookingAtAProcessWhileItEndsDoNotThrow) {
  constexpr int kRounds = 300;
  for (int round = 0; round < kRounds; ++round) {
    const pid_t pid = spawn_sleep();
    ASSERT_GT(pid, 0) << "sleep did not start, round " << round;
    std::atomic<bool> stop{false};
    std::atomic<int> looks{0};
    std::atomic<bool> threw{false};
    std::string failure;
    std::thread reader([&] {
      try {
        const std::string stat = "/proc/" + std::to_string(pid) + "/stat";
        while (!stop) {
          (void)proc_info(pid);
          (void)process_running(pid);
          (void)list_children(pid);
          (void)marked_serial(pid, kMark);
          (void)read_process_file(stat);
          ++looks;
        }
      } catch (const std::exception& error) {
        failure = error.what();
        threw = true;
      }
    });
    // The reader has looked once at the running process before it is killed.
    while (looks == 0 && !threw) std::this_thread::yield();
    const bool reaped = kill_and_reap(pid);
    // And twice more once it has gone: one whole look after the reap.
    const int after = looks;
    while (looks < after + 2 && !threw) std::this_thread::yield();
    stop = true;
    reader.join();
    ASSERT_TRUE(reaped) << "the sleep to be killed and reaped, round " << round;
    ASSERT_EQ(failure, "") << "a reader threw, round " << round;
  }
}

}  // namespace
}  // namespace studio
