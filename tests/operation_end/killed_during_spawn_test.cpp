// The program killed while a recording's spawn is held between the closing of its descriptors
// and its exec, and held there far longer than the watcher's other bounds (a machine short of
// memory, where the kill came from): once the spawn goes on, the watcher still finds the
// recording, stops it with the recording's own stop, drains what it prints while it saves, and
// nothing of it is left.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <thread>

#include <gtest/gtest.h>

#include "common/unique_fd.hpp"
#include "operation_end/watched.hpp"
#include "support/bounded_wait.hpp"
#include "support/fake_uv.hpp"
#include "support/live_session.hpp"
#include "support/parked_spawn.hpp"
#include "support/support.hpp"

namespace studio {
namespace {

namespace fs = std::filesystem;
using namespace test_support;
using namespace std::chrono_literals;

// Longer than every bound the watcher keeps after the program's end.
constexpr auto kSpawnHeld = 20s;

TEST(KilledDuringSpawn, ARecordingHeldLongInItsSpawnStillSavesAndLeavesNothing) {
  TempDir root;
  const fs::path data = root.path() / "data";
  fs::create_directories(root.path() / "project" / "modules" / "lerobot-halvex");
  fs::create_directories(root.path() / "tmp");
  const fs::path fifo = root.path() / "spawn.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  FakeUv uv(data / "bin");
  // As rough as the real one: it prints as it records and saves, with no guard against a
  // closed pipe, shrugs off TERM, and leaves a helper in a session of its own.
  uv.set_program_for("lerobot-record", {.stdout_lines = {"Recording episode 0"},
                                        .tick_line = "frame",
                                        .escape_delay_ticks = 8,
                                        .saving_line = "Saving dataset",
                                        .ignore_terminate = true,
                                        .marks_saved = true,
                                        .detached_helper = true});
  LiveSession session({"--data-dir", data.string()},
                      {{"HOME", (root.path() / "home").string()},
                       {"TMPDIR", (root.path() / "tmp").string()},
                       {"PATH", "/usr/local/bin:/usr/bin:/bin"},
                       {"TANDRELL_PROJECT_ROOT", (root.path() / "project").string()},
                       {"TANDRELL_TEST_SPAWN_FIFO", fifo.string()},
                       {"TANDRELL_TEST_SPAWN_FIFO_ARGUMENT", "lerobot-record"}});
  ASSERT_TRUE(session.started());
  struct KillAtEnd {
    const fs::path& root;
    ~KillAtEnd() {
      for (pid_t pid : processes_mentioning(root.string())) ::kill(pid, SIGKILL);
    }
  } kill_at_end{root.path()};
  session.send(R"(start_remote_record {"config":{"robot_id":"r-1","nickname":"arm-r","remote_ip":"127.0.0.1","left_arm_port":"/dev/c","right_arm_port":"/dev/d","keyboard":"k","repo_id":"me/cubes","num_episodes":1,"episode_time_s":60,"reset_time_s":0,"single_task":"pick"}})");
  pid_t parked = 0;
  ASSERT_TRUE(wait_until([&] { return (parked = parked_spawn_of(session.pid())) != 0; }, kWaitBound,
                         "the recording's spawn held on the FIFO"))
      << session.log();

  ASSERT_EQ(::kill(session.pid(), SIGKILL), 0);
  ASSERT_TRUE(session.wait_for_exit(kWaitBound)) << "the killed tool's end";
  // The hold is the case itself: the spawn stays where it is while the watcher's bounds pass.
  std::this_thread::sleep_for(kSpawnHeld);
  ASSERT_TRUE(process_running(parked)) << "the held spawn ended by itself";
  ASSERT_TRUE(uv.runs().empty()) << "the recording ran before its spawn was let go";
  UniqueFd writer(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(writer.valid()) << "the held spawn does not read the FIFO";

  ASSERT_TRUE(uv.wait_for_runs(1, kWaitBound)) << "the recording running after its spawn was let go";
  EXPECT_TRUE(wait_until([&] { return uv.runs().at(0).helper_pid.has_value(); }, kWaitBound, "the recording's helper"));
  EXPECT_TRUE(wait_until([&] { return uv.runs().at(0).saved; }, kWaitBound, "the recording's save through its own stop"));
  EXPECT_TRUE(wait_until([&] { return running_processes_of(uv.runs()).empty(); }, kWaitBound,
                         "nothing of the recording left"))
      << "running: " << running_processes_of(uv.runs());
}

}  // namespace
}  // namespace studio
