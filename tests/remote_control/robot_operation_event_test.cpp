// The "robot-operation" event and the `get_robot_operations` read for the five desktop session
// kinds against the fake uv: every phase in order, the end told once and saying how the run
// ended, the read answering the same phases meanwhile.
#include "rollout/policy_run_fixture.hpp"
#include "support/robot_operation_events.hpp"

namespace studio {
namespace {

namespace fs = std::filesystem;
using namespace test_support;

struct Kind {
  const char* kind;  // as the event names it
  const char* start;
  const char* stop;
  Json config;  // without the nickname
  bool saves;   // its stop reads "saving" until the save is over
};

const Kind kKinds[] = {
    {"teleop", "start_remote_teleop", "stop_remote_teleop",
     {{"remote_ip", "10.0.0.2"}, {"left_arm_port", "/dev/ttyA"}, {"right_arm_port", "/dev/ttyB"},
      {"keyboard", "kbd"}, {"fps", 30}, {"display_data", false}},
     false},
    {"recording", "start_remote_record", "stop_remote_record",
     {{"robot_id", "r-1"}, {"remote_ip", "10.0.0.2"}, {"left_arm_port", "/dev/ttyC"}, {"right_arm_port", "/dev/ttyD"},
      {"keyboard", "kbd"}, {"repo_id", "me/cubes"}, {"num_episodes", 2}, {"episode_time_s", 60},
      {"reset_time_s", 2}, {"single_task", "pick the cube"}},
     true},
    {"replay", "start_remote_replay", "stop_remote_replay",
     {{"remote_ip", "10.0.0.3"}, {"repo_id", "halvex-studio/demo"}, {"episode", 0}, {"fps", 30}},
     false},
    {"rollout", "start_remote_rollout", "stop_remote_rollout",
     {{"remote_ip", "10.0.0.4"}, {"model_path", "halvex/act-towel"}, {"task", "fold"}, {"duration", 60}},
     true},
    {"inference", "start_remote_inference", "stop_remote_inference",
     {{"remote_ip", "10.0.0.5"}, {"model_path", "halvex/act"}, {"single_task", "pick"}, {"fps", 15},
      {"display_data", false}, {"display_compressed_images", false}},
     false},
};

const Kind& kind_named(std::string_view name) {
  for (const auto& kind : kKinds)
    if (kind.kind == name) return kind;
  throw std::logic_error("no such kind");
}

// Lines that make every kind with a ready line read running.
const std::vector<std::string> kReadyLines = {"Teleop loop time: 3ms", "Recording episode 0", "Replaying episode 0",
                                              "Rollout setup complete, starting rollout"};

class RobotOperationEvent : public PolicyRunSession {
 protected:
  CommandResult start(const Kind& kind, const std::string& robot) {
    Json config = kind.config;
    config["nickname"] = robot;
    return invoke(kind.start, to_json_text(Json{{"config", config}}).c_str());
  }
  CommandResult stop(const Kind& kind, const std::string& robot) {
    return invoke(kind.stop, to_json_text(Json{{"nickname", robot}}).c_str());
  }

  std::vector<std::string> phases_of(const std::string& robot, const Kind& kind) const {
    return operation_phases(shell_, robot, kind.kind);
  }
  // The one end of the robot's run, once the relay and the monitor have both had their say.
  std::optional<Json> end_of(const std::string& robot, const Kind& kind) {
    if (!wait_for_operation_phase(shell_, robot, kind.kind, "ended")) return std::nullopt;
    // A late second end would come from the monitor's report, which removes the entry.
    EXPECT_TRUE(wait_until([&] { return entry_count(registry_of(kind)) == 0; }, kWaitBound, "the session's entry to go"));
    return only_end(shell_, robot, kind.kind);
  }
  Json read() {
    auto reply = invoke("get_robot_operations", "{}");
    EXPECT_TRUE(reply) << reply.error();
    return reply ? *reply : Json();
  }
  static Json listed(const std::string& robot, const char* kind, const char* phase) {
    return Json::array({operation_row(robot, kind, phase)});
  }

  SessionRegistry& registry_of(const Kind& kind) {
    const std::string_view name = kind.kind;
    if (name == "teleop") return *teleop_;
    if (name == "recording") return *record_;
    if (name == "replay") return *replay_;
    if (name == "rollout") return *rollout_;
    return *inference_;
  }
};

TEST_F(RobotOperationEvent, ARunStoppedByAnotherCallerGoesThroughItsPhasesToOneStoppedEnd) {
  uv_.set_program({.stdout_lines = kReadyLines, .tick_line = "tick"});
  for (const auto& kind : kKinds) {
    SCOPED_TRACE(kind.kind);
    const std::string robot = std::string("arm-") + kind.kind;
    auto started = start(kind, robot);
    ASSERT_TRUE(started) << started.error();
    ASSERT_TRUE(wait_for_operation_phase(shell_, robot, kind.kind, "running"));
    EXPECT_EQ(read(), listed(robot, kind.kind, "running"));

    // The command table, as another window or a tool would call it.
    auto stopped = stop(kind, robot);
    ASSERT_TRUE(stopped) << stopped.error();
    auto end = end_of(robot, kind);
    ASSERT_TRUE(end);
    std::vector<std::string> want = {"starting", "running", "stopping"};
    if (kind.saves) want.push_back("saving");
    want.push_back("ended");
    EXPECT_EQ(phases_of(robot, kind), want);
    EXPECT_EQ(end->at("how"), "stopped");
    EXPECT_EQ(read(), Json::array());
  }
}

TEST_F(RobotOperationEvent, ARunEndingByItselfSaysHowFromItsExitCode) {
  struct Case {
    const char* kind;
    int exit_code;
    Json end;
    const char* shutdown_event;  // the kind's own, now with the real exit code
    const char* shutdown_message;
    // A kind that tells the end in its own event sends the run's end first; the monitor's
    // look may come before the relay's.
    bool end_first;
  };
  const Case cases[] = {
      // A recording that captured all its episodes, saved and exited 0 completed: no death.
      {"recording", 0, operation_end("completed", 0, std::nullopt), "record-process-shutdown",
       "Record process completed", false},
      {"recording", 3, operation_end("failed", 3, "Record process exited with code 3"), "record-process-shutdown",
       "Record process died unexpectedly", false},
      {"replay", 0, operation_end("completed", 0, std::nullopt), "replay-process-shutdown", "Replay process completed", true},
      {"inference", 2, operation_end("failed", 2, "Inference process exited with code 2"),
       "inference-process-shutdown", "Inference process died unexpectedly", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " exiting " + std::to_string(c.exit_code));
    const std::string robot = "arm-" + std::to_string(++n);
    const Kind& kind = kind_named(c.kind);
    uv_.set_program({.stdout_lines = kReadyLines, .run_ticks = 4, .exit_code = c.exit_code});
    auto started = start(kind, robot);
    ASSERT_TRUE(started) << started.error();
    auto end = end_of(robot, kind);
    ASSERT_TRUE(end);
    EXPECT_EQ(*end, c.end);
    EXPECT_EQ(phases_of(robot, kind), (std::vector<std::string>{"starting", "running", "ended"}));
    EXPECT_EQ(read(), Json::array());
    std::optional<Json> shutdown;
    ASSERT_TRUE(wait_until(
        [&] {
          for (const auto& payload : payloads(c.shutdown_event))
            if (payload.value("nickname", "") == robot) shutdown = payload;
          return shutdown.has_value();
        },
        kWaitBound, std::string("the ") + c.shutdown_event + " event"));
    EXPECT_EQ(shutdown->at("exit_code"), c.exit_code);
    EXPECT_EQ(shutdown->at("message"), c.shutdown_message);
    // The run's end first, so a page that told it leaves the shutdown untold: one notice.
    std::optional<std::size_t> ended_at, shutdown_at;
    const auto events = shell_.events();
    for (std::size_t i = 0; i < events.size(); ++i) {
      const auto& e = events[i];
      if (e.payload.is_object() && e.payload.value("robot", "") == robot && e.name == "robot-operation" &&
          e.payload.value("phase", "") == "ended")
        ended_at = i;
      if (e.name == c.shutdown_event && e.payload.is_object() && e.payload.value("nickname", "") == robot)
        shutdown_at = shutdown_at.value_or(i);
    }
    ASSERT_TRUE(ended_at && shutdown_at);
    if (c.end_first) EXPECT_LT(*ended_at, *shutdown_at) << "the shutdown event came before the run's end";
  }
}

TEST_F(RobotOperationEvent, ARunKilledBySignalCrashedWithoutAnExitCode) {
  uv_.set_program({.stdout_lines = kReadyLines, .tick_line = "tick"});
  const Kind& kind = kind_named("teleop");
  ASSERT_TRUE(start(kind, "Arm 1"));
  ASSERT_TRUE(wait_for_operation_phase(shell_, "Arm 1", "teleop", "running"));
  ASSERT_TRUE(uv_.wait_for_runs(1, kWaitBound));

  ::kill(uv_.runs().at(0).uv_pid, SIGKILL);
  auto end = end_of("Arm 1", kind);
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, operation_end("crashed", std::nullopt, "Teleop process died unexpectedly"));
  EXPECT_EQ(phases_of("Arm 1", kind), (std::vector<std::string>{"starting", "running", "ended"}));
  auto shutdown = shell_.wait_for_event("teleop-process-shutdown", kWaitBound);
  ASSERT_TRUE(shutdown);
  EXPECT_TRUE(shutdown->payload.at("exit_code").is_null());
}

TEST_F(RobotOperationEvent, AStopDuringTheSaveReadsSavingUntilTheSaveIsOver) {
  record_->timings.record_finalize_limit = kWaitBound;
  // The save goes on until the test lets it finish.
  const fs::path saved = root_.path() / "save-may-finish";
  uv_.set_program({.stdout_lines = kReadyLines,
                   .tick_line = "tick",
                   .escape_lines = {"Saving dataset"},
                   .ending_lines = "    while [ ! -e '" + saved.string() + "' ]; do sleep 0.05; done\n"});
  const Kind& kind = kind_named("recording");
  ASSERT_TRUE(start(kind, "Arm 1"));
  ASSERT_TRUE(wait_for_operation_phase(shell_, "Arm 1", "recording", "running"));

  ASSERT_TRUE(stop(kind, "Arm 1"));
  ASSERT_TRUE(wait_for_text("record-log", "[Arm 1] Saving dataset"));
  EXPECT_EQ(phases_of("Arm 1", kind), (std::vector<std::string>{"starting", "running", "stopping", "saving"}));
  // A page loaded now is told the recording is still saving, not that it is over.
  EXPECT_EQ(read(), listed("Arm 1", "recording", "saving"));

  write_file(saved, "");
  auto end = end_of("Arm 1", kind);
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, operation_end("stopped", 0, std::nullopt));
  EXPECT_EQ(phases_of("Arm 1", kind),
            (std::vector<std::string>{"starting", "running", "stopping", "saving", "ended"}));
  EXPECT_TRUE(saw_text("record-log", "[Arm 1] Recording stopped and captured data is saved."));
  EXPECT_EQ(read(), Json::array());
}

}  // namespace
}  // namespace studio
