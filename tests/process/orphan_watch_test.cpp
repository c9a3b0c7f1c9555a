// The orphan watch as a program sees it: this test executable, started again as "the program",
// turns the watch on, spawns its children and is then killed or quits in order. A killed
// program's children go, helpers in a session of their own included, a registered child by
// its own stop first; after a goodbye nothing is touched (a restart keeps running).
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "services/process/child_process.hpp"
#include "services/process/orphan_watch.hpp"
#include "services/process/process_tree.hpp"
#include "support/bounded_wait.hpp"
#include "support/fake_uv.hpp"
#include "support/support.hpp"

namespace studio {
namespace {

namespace fs = std::filesystem;
using namespace test_support;
using namespace std::chrono_literals;

constexpr const char* kModeVariable = "ORPHAN_WATCH_TEST_PROGRAM";
constexpr const char* kDirVariable = "ORPHAN_WATCH_TEST_DIR";

void write_now(const fs::path& file, const std::string& text) {
  {
    std::ofstream out(file.string() + ".part");
    out << text << "\n";
  }
  fs::rename(file.string() + ".part", file);
}

// The program: an unregistered child that shrugs off TERM and leaves a helper in a session of
// its own, and a registered one that ends only through its stop file and then marks "saved".
[[noreturn]] void run_as_program(const std::string& mode, const fs::path& dir) {
  if (!start_orphan_watch(studio_invoke_path())) std::_Exit(3);
  const std::string d = dir.string();
  // The helper's pid is written aside and moved into place: the file is there only once it
  // holds the pid.
  auto plain = ChildProcess::spawn({.argv = {"/bin/sh", "-c",
                                             "trap '' TERM PIPE\nsetsid sleep 1000 &\necho $! > '" + d +
                                                 "/helper.part'\nmv '" + d + "/helper.part' '" + d +
                                                 "/helper'\nwhile :; do sleep 0.05; done"},
                                    .stdout_mode = StdioMode::Null, .stderr_mode = StdioMode::Null});
  auto registered = ChildProcess::spawn(
      {.argv = {"/bin/sh", "-c",
                "trap '' TERM PIPE\nwhile [ ! -f '" + d + "/stop' ]; do sleep 0.05; done\nsleep 0.2\n: > '" + d +
                    "/saved'"},
       .stdout_mode = StdioMode::Null, .stderr_mode = StdioMode::Null});
  if (!plain || !registered) std::_Exit(4);
  watch_orphan_stop(**registered, {.file = OrphanStop::File{dir / "stop", "stop", O_CREAT | O_EXCL}, .grace = 60s});
  while (!fs::exists(dir / "helper")) std::this_thread::sleep_for(10ms);
  std::string children;
  for (pid_t child : list_children(::getpid()))
    if (child != static_cast<pid_t>((*plain)->pid()) && child != static_cast<pid_t>((*registered)->pid()))
      children = std::to_string(child);
  write_now(dir / "watcher", children);
  write_now(dir / "children", std::to_string((*plain)->pid()) + " " + std::to_string((*registered)->pid()));
  if (mode == "goodbye") {
    end_orphan_watch();
    std::_Exit(0);
  }
  while (true) std::this_thread::sleep_for(1s);
}

// Before gtest: this executable started as the program runs only that.
const bool kRanAsProgram = [] {
  const char* mode = std::getenv(kModeVariable);
  const char* dir = std::getenv(kDirVariable);
  if (mode && dir) run_as_program(mode, dir);
  return false;
}();

pid_t pid_from(const std::string& text) { return text.empty() ? 0 : static_cast<pid_t>(std::stol(text)); }

TEST(OrphanWatch, AKilledProgramLeavesNothingAndAGoodbyeLeavesEverything) {
  struct Case {
    const char* what;
    const char* mode;
    bool killed;
  };
  const Case cases[] = {
      {"the program is killed", "killed", true},
      {"the program said goodbye (a restart keeps running)", "goodbye", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    auto program = ChildProcess::spawn({.argv = {fs::read_symlink("/proc/self/exe").string()},
                                        .env = {{kModeVariable, c.mode}, {kDirVariable, dir.path().string()}},
                                        .stdout_mode = StdioMode::Null, .stderr_mode = StdioMode::Inherit});
    ASSERT_TRUE(program) << program.error();
    // However the case ends, nothing it started runs on: the test executable would otherwise
    // wait at its exit for a program that never ends.
    std::vector<pid_t> started_pids;
    struct KillAtEnd {
      ChildProcess* program;
      std::vector<pid_t>* pids;
      ~KillAtEnd() {
        for (pid_t pid : *pids) signal_process(pid, SIGKILL);
        program->signal_group(SIGKILL);
        (void)program->wait_for(kWaitBound);
      }
    } kill_at_end{&**program, &started_pids};
    ASSERT_TRUE(wait_until([&] { return fs::exists(dir.path() / "children"); }, kWaitBound, "the program's children"));
    std::istringstream pids(read_file(dir.path() / "children"));
    pid_t plain = 0, registered = 0;
    pids >> plain >> registered;
    const pid_t helper = pid_from(read_file(dir.path() / "helper"));
    const pid_t watcher = pid_from(read_file(dir.path() / "watcher"));
    ASSERT_NE(watcher, 0) << "no watcher among the program's children";
    const std::vector<std::pair<const char*, pid_t>> started = {
        {"the child", plain}, {"its helper", helper}, {"the registered child", registered}};
    // The watcher ends by itself once the program has gone; its pid is not signalled.
    started_pids = {plain, helper, registered};
    auto running = [&] {
      std::string names;
      for (const auto& [what, pid] : started)
        if (process_running(pid)) names += std::string(names.empty() ? "" : ", ") + what;
      return names;
    };
    ASSERT_EQ(running(), "the child, its helper, the registered child");

    if (c.killed) (*program)->signal_group(SIGKILL);
    ASSERT_TRUE((*program)->wait_for(kWaitBound)) << "the program's end";
    if (c.killed) {
      EXPECT_TRUE(wait_until([&] { return running().empty(); }, kWaitBound, "everything the program started gone"))
          << "still running: " << running();
      EXPECT_TRUE(fs::exists(dir.path() / "saved")) << "the registered child did not get its own stop";
    } else {
      ASSERT_TRUE(wait_until([&] { return !process_running(watcher); }, kWaitBound, "the watcher's end"));
      EXPECT_EQ(running(), "the child, its helper, the registered child");
      EXPECT_FALSE(fs::exists(dir.path() / "stop"));
    }
  }
}

}  // namespace
}  // namespace studio
