// The "robot-operation" event and the `get_robot_operations` read for the five desktop session
// kinds against the fake uv: every phase in order, the end told once and saying how the run
// ended, the read answering the same phases meanwhile.
#include "rollout/policy_run_fixture.hpp"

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

  std::vector<Json> events_of(const std::string& robot) const {
    std::vector<Json> out;
    for (const auto& payload : payloads("robot-operation"))
      if (payload.value("robot", "") == robot) out.push_back(payload);
    return out;
  }
  std::vector<std::string> phases_of(const std::string& robot) const {
    std::vector<std::string> out;
    for (const auto& payload : events_of(robot)) out.push_back(payload.value("phase", "?"));
    return out;
  }
  ::testing::AssertionResult wait_for_phase(const std::string& robot, const std::string& phase) const {
    return wait_until(
        [&] {
          auto seen = phases_of(robot);
          return std::find(seen.begin(), seen.end(), phase) != seen.end();
        },
        kWaitBound, robot + "'s \"" + phase + "\" event");
  }
  // The one end of the robot's run, once the relay and the monitor have both had their say.
  std::optional<Json> end_of(const std::string& robot, SessionRegistry& registry) {
    if (!wait_for_phase(robot, "ended")) return std::nullopt;
    EXPECT_TRUE(wait_until([&] { return entry_count(registry) == 0; }, kWaitBound, "the session's entry to go"));
    // A late second end would come from the monitor's report; it has been made by now.
    std::optional<Json> end;
    int ends = 0;
    for (const auto& payload : events_of(robot))
      if (payload.value("phase", "") == "ended") {
        ++ends;
        end = payload.at("end");
      }
    EXPECT_EQ(ends, 1) << "ends told for " << robot;
    return end;
  }
  Json read() {
    auto reply = invoke("get_robot_operations", "{}");
    EXPECT_TRUE(reply) << reply.error();
    return reply ? *reply : Json();
  }
  static Json listed(const std::string& robot, const char* kind, const char* phase) {
    return Json::array({Json{{"kind", kind}, {"phase", phase}, {"robot", robot}}});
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
    ASSERT_TRUE(wait_for_phase(robot, "running"));
    EXPECT_EQ(read(), listed(robot, kind.kind, "running"));

    // The command table, as another window or a tool would call it.
    auto stopped = stop(kind, robot);
    ASSERT_TRUE(stopped) << stopped.error();
    auto end = end_of(robot, registry_of(kind));
    ASSERT_TRUE(end);
    std::vector<std::string> want = {"starting", "running", "stopping"};
    if (kind.saves) want.push_back("saving");
    want.push_back("ended");
    EXPECT_EQ(phases_of(robot), want);
    EXPECT_EQ(end->at("how"), "stopped");
    for (const auto& payload : events_of(robot)) {
      EXPECT_EQ(payload.at("kind"), kind.kind);
      EXPECT_EQ(payload.at("end").is_null(), payload.at("phase") != "ended") << payload.dump();
    }
    EXPECT_EQ(read(), Json::array());
  }
}

TEST_F(RobotOperationEvent, ARunEndingByItselfSaysHowFromItsExitCode) {
  struct Case {
    const char* kind;
    int exit_code;
    Json end;
    const char* shutdown_event;  // the kind's own, now with the real exit code
  };
  const Case cases[] = {
      // A recording that captured all its episodes, saved and exited 0 completed.
      {"recording", 0, Json{{"exitCode", 0}, {"how", "completed"}, {"message", nullptr}}, "record-process-shutdown"},
      {"recording", 3, Json{{"exitCode", 3}, {"how", "failed"}, {"message", "Record process exited with code 3"}},
       "record-process-shutdown"},
      {"replay", 0, Json{{"exitCode", 0}, {"how", "completed"}, {"message", nullptr}}, "replay-process-shutdown"},
      {"inference", 2, Json{{"exitCode", 2}, {"how", "failed"}, {"message", "Inference process exited with code 2"}},
       "inference-process-shutdown"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " exiting " + std::to_string(c.exit_code));
    const std::string robot = "arm-" + std::to_string(++n);
    const Kind& kind = kind_named(c.kind);
    uv_.set_program({.stdout_lines = kReadyLines, .run_ticks = 4, .exit_code = c.exit_code});
    auto started = start(kind, robot);
    ASSERT_TRUE(started) << started.error();
    auto end = end_of(robot, registry_of(kind));
    ASSERT_TRUE(end);
    EXPECT_EQ(*end, c.end);
    EXPECT_EQ(phases_of(robot), (std::vector<std::string>{"starting", "running", "ended"}));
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
  }
}

TEST_F(RobotOperationEvent, ARunKilledBySignalCrashedWithoutAnExitCode) {
  uv_.set_program({.stdout_lines = kReadyLines, .tick_line = "tick"});
  const Kind& kind = kind_named("teleop");
  ASSERT_TRUE(start(kind, "Arm 1"));
  ASSERT_TRUE(wait_for_phase("Arm 1", "running"));
  ASSERT_TRUE(uv_.wait_for_runs(1, kWaitBound));

  ::kill(uv_.runs().at(0).uv_pid, SIGKILL);
  auto end = end_of("Arm 1", *teleop_);
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, (Json{{"exitCode", nullptr}, {"how", "crashed"}, {"message", "Teleop process died unexpectedly"}}));
  EXPECT_EQ(phases_of("Arm 1"), (std::vector<std::string>{"starting", "running", "ended"}));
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
  ASSERT_TRUE(wait_for_phase("Arm 1", "running"));

  ASSERT_TRUE(stop(kind, "Arm 1"));
  ASSERT_TRUE(wait_for_text("record-log", "[Arm 1] Saving dataset"));
  EXPECT_EQ(phases_of("Arm 1"), (std::vector<std::string>{"starting", "running", "stopping", "saving"}));
  // A page loaded now is told the recording is still saving, not that it is over.
  EXPECT_EQ(read(), listed("Arm 1", "recording", "saving"));

  write_file(saved, "");
  auto end = end_of("Arm 1", *record_);
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, (Json{{"exitCode", 0}, {"how", "stopped"}, {"message", nullptr}}));
  EXPECT_EQ(phases_of("Arm 1"), (std::vector<std::string>{"starting", "running", "stopping", "saving", "ended"}));
  EXPECT_TRUE(saw_text("record-log", "[Arm 1] Recording stopped and captured data is saved."));
  EXPECT_EQ(read(), Json::array());
}

}  // namespace
}  // namespace studio
