// However a supervised session ends (by itself, its uv crashing, a stop, the quit), nothing its
// child started is left running once the end is told: helpers deaf to TERM in a session of
// their own with output on /dev/null, double-forked ones, one started while the program saves.
// A process the program started outside the session lives on.
#include <signal.h>

#include <future>

#include <gtest/gtest.h>

#include "operation_end/watched.hpp"
#include "modules/control/services/session/supervised_session.hpp"
#include "remote_control/session_fixture.hpp"

namespace studio {
namespace {

namespace fs = std::filesystem;
using namespace test_support;
using namespace std::chrono_literals;

const char* kRecordStart = R"({"config":{"robot_id":"r-1","nickname":"Arm 1","remote_ip":"10.0.0.2",
  "left_arm_port":"/dev/a","right_arm_port":"/dev/b","keyboard":"kbd","repo_id":"me/cubes","num_episodes":2,
  "episode_time_s":60,"reset_time_s":2.5,"single_task":"pick the cube"}})";
const char* kReplayStart = R"({"config":{"nickname":"Arm 1","remote_ip":"10.0.0.3","repo_id":"halvex-studio/demo",
  "root":"/data/demo","episode":1,"fps":30}})";

class SupervisedSessionEnd : public SessionFixture {};

TEST_F(SupervisedSessionEnd, NothingTheSessionStartedOutlivesItsEnd) {
  ASSERT_TRUE(kWatching) << "the orphan watch did not start";
  enum class End { Natural, Crash, Stop, Quit };
  struct Case {
    const char* what;
    bool record;  // else a replay
    End end;
    bool late_helper;  // one started as the program ends or saves, after the stop's first look
  };
  const Case cases[] = {
      {"a recording that ends by itself", true, End::Natural, true},
      {"a recording whose uv crashes", true, End::Crash, false},
      {"a stopped recording", true, End::Stop, true},
      {"a recording at the quit", true, End::Quit, true},
      {"a replay that completes", false, End::Natural, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    FakeProgram program{.ignore_terminate = true, .ignore_broken_pipe = true, .marks_saved = true};
    program.start_lines = helper_lines(dir.path(), "deaf", false) + helper_lines(dir.path(), "double", true);
    if (c.late_helper) program.ending_lines = helper_lines(dir.path(), "late", false);
    program.escape_delay_ticks = 4;
    if (c.end == End::Natural) program.run_ticks = 2;
    const std::string entry_point = c.record ? "lerobot-record" : "lerobot-replay";
    uv_.set_program_for(entry_point, program);
    const std::size_t runs_before = uv_.runs().size();

    auto bystander = start_unmarked_process();
    ASSERT_TRUE(bystander) << "the unmarked process did not start";
    SessionRegistry& registry = c.record ? static_cast<SessionRegistry&>(*record_) : *replay_;
    const std::string word = c.record ? "record" : "replay";
    const std::size_t shutdowns_before = payloads(word + "-process-shutdown").size();
    const auto started = c.record ? invoke("start_remote_record", kRecordStart) : invoke("start_remote_replay", kReplayStart);
    ASSERT_TRUE(started) << started.error();
    ASSERT_TRUE(uv_.wait_for_runs(runs_before + 1, kWaitBound)) << "the session's program";
    const FakeUvRun run = uv_.runs().back();
    const std::string marker = marker_of(run);
    ASSERT_FALSE(marker.empty()) << "the session's child carries no marker";

    switch (c.end) {
      case End::Natural:
      case End::Crash:
        if (c.end == End::Crash) ::kill(run.uv_pid, SIGKILL);
        EXPECT_TRUE(wait_until([&] { return payloads(word + "-process-shutdown").size() > shutdowns_before; },
                               kWaitBound, "the session's end to be told"));
        break;
      case End::Stop:
        ASSERT_TRUE(invoke("stop_remote_record", R"({"nickname":"Arm 1"})"));
        registry.wait_for_ending("Arm 1", kWaitBound);
        break;
      case End::Quit:
        stop_all_sessions(app_, registry, db_);
        break;
    }
    // The end is told once the tree is gone: no waiting here.
    EXPECT_EQ(marked_left(marker), "") << "left after the end";
    for (const char* helper : {"deaf", "double"})
      EXPECT_TRUE(fs::exists(dir.path() / helper)) << helper << " never ran";
    if (c.late_helper) {
      EXPECT_TRUE(fs::exists(dir.path() / "late")) << "the late helper never ran";
    }
    EXPECT_TRUE(bystander->running()) << "the unmarked process was stopped too";
    bystander->signal(SIGKILL);
    kill_marked(marker);
    registry.wait_for_ending("Arm 1", kWaitBound);
    EXPECT_TRUE(eventually([&] { return !registry.find("Arm 1"); }, kWaitBound)) << "the session to leave the registry";
  }
}

// The watcher keeps copies of an operation's lock files, so a killed program's operation holds
// its robot until its last process has ended, and lets go of them once it sees the child end.
// Held still here, as a loaded machine may leave it, it still holds them after the operation
// has ended: the next start of this program waits for it instead of taking the lock file that
// names this program for another program's.
TEST_F(SupervisedSessionEnd, TheNextStartWaitsForTheWatcherToLetGoOfTheLocks) {
  ASSERT_TRUE(kWatching) << "the orphan watch did not start";
  const auto watcher = orphan_watcher_pid();
  ASSERT_TRUE(watcher) << "no watcher";
  uv_.set_program_for("lerobot-replay", {.tick_line = "working"});
  auto first = invoke("start_remote_replay", kReplayStart);
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(uv_.wait_for_runs(1, kWaitBound)) << "the first replay's program";

  ASSERT_EQ(::kill(*watcher, SIGSTOP), 0);
  struct Resumed {
    pid_t pid;
    ~Resumed() { ::kill(pid, SIGCONT); }
  } resumed{*watcher};
  ASSERT_TRUE(invoke("stop_remote_replay", R"({"nickname":"Arm 1"})"));
  replay_->wait_for_ending("Arm 1", kWaitBound);
  ASSERT_TRUE(eventually([&] { return !replay_->find("Arm 1"); }, kWaitBound)) << "the first replay's end";

  auto again = std::async(std::launch::async, [&] { return invoke("start_remote_replay", kReplayStart); });
  // While the watcher is held the start can only wait; a refusal comes at once.
  const bool answered_while_held = again.wait_for(1s) == std::future_status::ready;
  ::kill(*watcher, SIGCONT);
  ASSERT_EQ(again.wait_for(kWaitBound), std::future_status::ready) << "the second start's answer";
  const auto second = again.get();
  EXPECT_TRUE(second) << second.error();
  EXPECT_FALSE(answered_while_held && second) << "started while the watcher still held the locks";
  if (second) {
    ASSERT_TRUE(uv_.wait_for_runs(2, kWaitBound)) << "the second replay's program";
    ASSERT_TRUE(invoke("stop_remote_replay", R"({"nickname":"Arm 1"})"));
    replay_->wait_for_ending("Arm 1", kWaitBound);
  }
}

}  // namespace
}  // namespace studio
