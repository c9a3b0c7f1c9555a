// The "robot-operation" event and the `get_robot_operations` read for what runs on the kiosk's
// arms: the host and its manual-drive bridge stopped by command, the calibration and the torque
// release ending as their programs say, and the host's own death seen as it happens.
#include <csignal>

#include "kiosk/kiosk_fixture.hpp"
#include "kiosk/loopback_listener.hpp"
#include "modules/control/controllers/configuration/configuration_commands.hpp"
#include "modules/control/controllers/remote_control/policy_run_commands.hpp"
#include "support/robot_operation_events.hpp"

namespace studio {
namespace {

namespace fs = std::filesystem;
using namespace test_support;

class KioskRunEvents : public KioskFixture {
 protected:
  void SetUp() override {
    KioskFixture::SetUp();
    register_configuration_commands(app_.commands());
    register_policy_run_commands(app_.commands());
  }
  Json read() {
    auto reply = invoke("get_robot_operations", "{}");
    EXPECT_TRUE(reply) << reply.error();
    return reply ? *reply : Json();
  }
};

TEST_F(KioskRunEvents, TheHostAndTheBridgeStoppedByCommandEndStopped) {
  write_host({});
  uv_.set_program_for("tandrell-manual-drive", {});
  struct Case {
    const char* kind;
    const char* start;
    const char* stop;
  };
  const Case cases[] = {
      {"kiosk-host", "start_kiosk_host", "stop_kiosk_host"},
      {"kiosk-manual-drive", "start_kiosk_manual_drive", "stop_kiosk_manual_drive"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    auto started = invoke(c.start, R"({"nickname":"r1"})");
    ASSERT_TRUE(started) << started.error();
    ASSERT_TRUE(wait_for_operation_phase(shell_, "r1", c.kind, "running"));
    EXPECT_EQ(read(), Json::array({operation_row("r1", c.kind, "running")}));

    auto stopped = invoke(c.stop, R"({"nickname":"r1"})");
    ASSERT_TRUE(stopped) << stopped.error();
    // Both stops answer once the program's tree is gone: its end was told by then.
    EXPECT_EQ(operation_phases(shell_, "r1", c.kind),
              (std::vector<std::string>{"starting", "running", "stopping", "ended"}));
    auto end = only_end(shell_, "r1", c.kind);
    ASSERT_TRUE(end);
    EXPECT_EQ(end->at("how"), "stopped");
    EXPECT_EQ(read(), Json::array());
  }
}

// The kiosk's arms are one robot: Stop Robot sent under another nickname (another page, a tool)
// stops this program's host as a stop, with its stopping phase, never as a death.
TEST_F(KioskRunEvents, TheHostStoppedUnderAnotherNicknameEndsStopped) {
  write_host({});
  ASSERT_TRUE(invoke("start_kiosk_host", R"({"nickname":"r1"})"));
  ASSERT_TRUE(wait_for_operation_phase(shell_, "r1", "kiosk-host", "running"));

  auto stopped = invoke("stop_kiosk_host", R"({"nickname":"other"})");
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ(operation_phases(shell_, "r1", "kiosk-host"),
            (std::vector<std::string>{"starting", "running", "stopping", "ended"}));
  auto end = only_end(shell_, "r1", "kiosk-host");
  ASSERT_TRUE(end);
  EXPECT_EQ(end->at("how"), "stopped");
  EXPECT_EQ(end->at("message"), nullptr) << end->dump();
  for (const auto& payload : payloads("kiosk-host-stop-success"))
    EXPECT_EQ(payload.at("message"), "Robot stopped successfully") << payload.dump();
  EXPECT_EQ(read(), Json::array());
}

TEST_F(KioskRunEvents, ACalibrationAndATorqueReleaseEndAsTheirProgramSays) {
  struct Case {
    const char* kind;
    const char* command;
    const char* args;
    const char* entry_point;
    FakeProgram program;
    Json end;
  };
  const char* calibrate = R"({"config":{"nickname":"r1","robot_type":"tandrell","full_reset":false}})";
  const Case cases[] = {
      {"calibration", "remote_auto_calibrate", calibrate, "tandrell-calibrate", {.run_ticks = 1},
       operation_end("completed", 0, std::nullopt)},
      {"calibration", "remote_auto_calibrate", calibrate, "tandrell-calibrate",
       {.stderr_lines = {"arm not found"}, .run_ticks = 1, .exit_code = 4},
       operation_end("failed", 4, "Calibration command failed: arm not found")},
      // A clean exit that hides a failure is a failure.
      {"calibration", "remote_auto_calibrate", calibrate, "tandrell-calibrate",
       {.stderr_lines = {"Traceback (most recent call last):", "ValueError: no motors"}, .run_ticks = 1},
       operation_end("failed", 0, "Calibration command reported a Python exception: ValueError: no motors")},
      {"torque-release", "untorque_kiosk_robot_arms", R"({"nickname":"r1"})", "-m", {.run_ticks = 1},
       operation_end("completed", 0, std::nullopt)},
      {"torque-release", "untorque_kiosk_robot_arms", R"({"nickname":"r1"})", "-m", {.run_ticks = 1, .exit_code = 2},
       operation_end("failed", 2, "Untorque utility exited with status exit status: 2.")},
  };
  std::size_t ends = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " " + c.end.dump());
    uv_.set_program_for(c.entry_point, c.program);
    (void)invoke(c.command, c.args);
    ++ends;
    auto events = operation_events(shell_, "r1", c.kind);
    ASSERT_GE(events.size(), 3u);
    // This case's own run: the last three events of the kind.
    std::vector<std::string> phases;
    for (auto it = events.end() - 3; it != events.end(); ++it) phases.push_back(it->value("phase", "?"));
    EXPECT_EQ(phases, (std::vector<std::string>{"starting", "running", "ended"}));
    EXPECT_EQ(events.back().at("end"), c.end);
    EXPECT_EQ(read(), Json::array());
  }
  std::size_t told = 0;
  for (const char* kind : {"calibration", "torque-release"})
    for (const auto& payload : operation_events(shell_, "r1", kind)) told += payload.value("phase", "") == "ended";
  EXPECT_EQ(told, ends) << "one end per run";
}

// A host that dies by itself takes what it left with it at once, well before the monitors' first
// look (20 s after a start): its TERM-deaf helper, the bridge that drives the arms (sent the
// empty key set first), and its hold on the arms.
TEST_F(KioskRunEvents, TheHostsOwnDeathIsSeenAtOnce) {
  const fs::path go = root_.path() / "host-may-die";
  const fs::path helper_pid = root_.path() / "helper.pid";
  write_script(host_program(), "#!/bin/sh\n"
                               "setsid sh -c 'trap \"\" TERM; echo $$ > \"" + helper_pid.string() +
                               ".part\"; mv \"" + helper_pid.string() + ".part\" \"" + helper_pid.string() +
                               "\"; while :; do sleep 0.05; done' &\n"
                               "echo ready\n"
                               "while [ ! -e '" + go.string() + "' ]; do sleep 0.05; done\n"
                               "exit 3\n");
  uv_.set_program_for("tandrell-manual-drive", {});
  ASSERT_TRUE(invoke("start_kiosk_host", R"({"nickname":"r1"})"));
  ASSERT_TRUE(invoke("start_kiosk_manual_drive", R"({"nickname":"r1"})"));
  ASSERT_TRUE(uv_.wait_for_runs(1, kWaitBound));
  const auto bridge_run = uv_.runs().at(0);
  LoopbackListener bridge(port_arg(bridge_run));
  ASSERT_TRUE(bridge.bound());
  ASSERT_TRUE(wait_until([&] { return fs::exists(helper_pid); }, kWaitBound, "the host's helper to start"));
  const pid_t helper = static_cast<pid_t>(std::stol(read_file(helper_pid)));
  ASSERT_TRUE(invoke("set_kiosk_manual_drive_keys", R"({"nickname":"r1","keys":["w"]})"));
  ASSERT_TRUE(bridge.receives_keys({"w"}));

  write_file(go, "");
  // Far more than the stop takes, far less than the monitors' first look.
  constexpr auto kSeenWithin = std::chrono::seconds(10);
  ASSERT_TRUE(wait_for_operation_phase(shell_, "r1", "kiosk-host", "ended", kSeenWithin));
  EXPECT_FALSE(process_running(helper)) << "the host's helper outlived it";
  EXPECT_FALSE(process_running(bridge_run.uv_pid)) << "the bridge outlived the host";
  EXPECT_TRUE(bridge.receives_keys({})) << "the bridge was not sent the empty key set";
  EXPECT_EQ(*invoke("is_kiosk_host_active", R"({"nickname":"r1"})"), Json(false));
  EXPECT_EQ(read(), Json::array());

  auto end = only_end(shell_, "r1", "kiosk-host");
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, operation_end("failed", 3, "Robot process died unexpectedly"));
  auto bridge_end = only_end(shell_, "r1", "kiosk-manual-drive");
  ASSERT_TRUE(bridge_end);
  EXPECT_EQ(bridge_end->at("how"), "stopped");
  auto stops = payloads("kiosk-host-stop-success");
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(stops[0].dump(), R"({"exit_code":3,"message":"Robot process died unexpectedly","nickname":"r1"})");
}

}  // namespace
}  // namespace studio
