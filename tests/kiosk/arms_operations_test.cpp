// The kiosk's one set of arms takes one program at a time: the host (with its manual-drive
// bridge), a calibration or a torque release, whatever nickname each caller gives.
#include <csignal>

#include <fmt/format.h>

#include "kiosk/kiosk_fixture.hpp"
#include "modules/control/controllers/configuration/configuration_commands.hpp"

namespace studio {
namespace {

using namespace test_support;

enum class Op { Host, ManualDrive, Calibration, TorqueRelease };

struct Case {
  const char* name;
  Op running;
  const char* running_nickname;
  Op starting;
  const char* starting_nickname;
  std::string refusal;
};

std::ostream& operator<<(std::ostream& out, const Case& c) { return out << c.name; }

class ArmsFixture : public KioskFixture {
 protected:
  void SetUp() override {
    KioskFixture::SetUp();
    register_configuration_commands(app_.commands());
    write_host({});
    // Every program runs until the test stops it: the first one holds the arms throughout.
    uv_.set_program_for("tandrell-calibrate", {});
    uv_.set_program_for("tandrell-manual-drive", {});
    uv_.set_program_for("-m", {});
  }

  static const char* command(Op op) {
    switch (op) {
      case Op::Host: return "start_kiosk_host";
      case Op::ManualDrive: return "start_kiosk_manual_drive";
      case Op::Calibration: return "remote_auto_calibrate";
      case Op::TorqueRelease: return "untorque_kiosk_robot_arms";
    }
    return "";
  }
  static std::string args(Op op, const std::string& nickname) {
    if (op == Op::Calibration)
      return R"({"config":{"nickname":")" + nickname + R"(","robot_type":"tandrell","full_reset":true}})";
    return R"({"nickname":")" + nickname + R"("})";
  }

  // Starts the operation that holds the arms and waits until its program runs. A calibration
  // and a torque release answer only when their program ends, so their reply is kept.
  void hold_arms(Op op, const std::string& nickname) {
    if (op == Op::Host || op == Op::ManualDrive) {
      auto reply = invoke(command(op), args(op, nickname));
      ASSERT_TRUE(reply) << reply.error();
      return;
    }
    auto args_json = parse_json(args(op, nickname));
    ASSERT_TRUE(args_json);
    ASSERT_TRUE(dispatch_command(app_, command(op), *args_json,
                                 [reply = held_reply_](CommandResult r) { reply->set_value(std::move(r)); }));
    ASSERT_TRUE(wait_until([&] { return uv_.runs().size() == 1 && uv_.runs()[0].program_pid; }, kWaitBound,
                           std::string("the program of ") + command(op)));
  }

  std::shared_ptr<std::promise<CommandResult>> held_reply_ = shared_promise<CommandResult>();
};

class ArmsOperations : public ArmsFixture, public ::testing::WithParamInterface<Case> {};

TEST_P(ArmsOperations, AStartBesideTheRunningOperationIsRefusedAndStartsNothing) {
  const Case& c = GetParam();
  hold_arms(c.running, c.running_nickname);
  if (HasFatalFailure()) return;
  const auto runs_before = uv_.runs();
  const auto hosts_before = host_entries();

  auto reply = invoke(command(c.starting), args(c.starting, c.starting_nickname));
  ASSERT_FALSE(reply) << "started beside the running operation: " << to_json_text(*reply);
  EXPECT_EQ(reply.error(), c.refusal);

  EXPECT_EQ(uv_.runs().size(), runs_before.size()) << "no second program on the arms";
  EXPECT_EQ(host_entries(), hosts_before);
  // The running operation goes on untouched.
  for (const auto& run : runs_before) EXPECT_TRUE(process_running(run.uv_pid)) << to_json_text(Json(run.args));
  if (c.running == Op::Host) {
    EXPECT_EQ(host_entries(), 1u);
  }
  auto held = held_reply_->get_future();
  EXPECT_NE(held.wait_for(std::chrono::milliseconds(0)), std::future_status::ready)
      << "the running calibration or release answered early";
}

// The refusal in the desktop's words, with the kiosk's kinds.
std::string refusal(const char* starting, const char* nickname, const char* running) {
  return fmt::format("Failed to start {0}: {1} is running {2}. Stop the active robot operation before starting {0}.",
                     starting, nickname, running);
}

INSTANTIATE_TEST_SUITE_P(
    KioskArms, ArmsOperations,
    ::testing::Values(
        Case{"CalibrationWhileTheHostRuns", Op::Host, "tandrell", Op::Calibration, "tandrell",
             "Failed to start a calibration: tandrell is running the robot host. Stop the active robot operation "
             "before starting a calibration."},
        Case{"CalibrationOfAnotherNicknameWhileTheHostRuns", Op::Host, "tandrell", Op::Calibration, " @other",
             refusal("a calibration", "tandrell", "the robot host")},
        Case{"CalibrationWhileTheBridgeDrives", Op::ManualDrive, "tandrell", Op::Calibration, "tandrell",
             refusal("a calibration", "tandrell", "the robot host")},
        Case{"HostWhileACalibrationRuns", Op::Calibration, "tandrell", Op::Host, "tandrell",
             refusal("the robot host", "tandrell", "a calibration")},
        Case{"HostOfAnotherNicknameWhileACalibrationRuns", Op::Calibration, "tandrell", Op::Host, "other",
             refusal("the robot host", "tandrell", "a calibration")},
        Case{"BridgeWhileACalibrationRuns", Op::Calibration, "tandrell", Op::ManualDrive, "tandrell",
             refusal("the robot host", "tandrell", "a calibration")},
        Case{"TorqueReleaseWhileACalibrationRuns", Op::Calibration, "tandrell", Op::TorqueRelease, "other",
             refusal("a torque release", "tandrell", "a calibration")},
        Case{"SecondCalibrationOfAnotherNickname", Op::Calibration, "tandrell", Op::Calibration, "other",
             refusal("a calibration", "tandrell", "a calibration")},
        Case{"HostWhileATorqueReleaseRuns", Op::TorqueRelease, "tandrell", Op::Host, "other",
             refusal("the robot host", "tandrell", "a torque release")},
        Case{"CalibrationWhileATorqueReleaseRuns", Op::TorqueRelease, "tandrell", Op::Calibration, "tandrell",
             refusal("a calibration", "tandrell", "a torque release")},
        Case{"BridgeWhileATorqueReleaseRuns", Op::TorqueRelease, "tandrell", Op::ManualDrive, "tandrell",
             refusal("the robot host", "tandrell", "a torque release")},
        Case{"SecondTorqueRelease", Op::TorqueRelease, "tandrell", Op::TorqueRelease, "other",
             refusal("a torque release", "tandrell", "a torque release")},
        Case{"SecondHostOfAnotherNickname", Op::Host, "tandrell", Op::Host, "other",
             refusal("the robot host", "tandrell", "the robot host")},
        Case{"RefusalNamesTheHostTrimmed", Op::Host, " tandrell ", Op::Calibration, "other",
             refusal("a calibration", "tandrell", "the robot host")}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// The host programs that are not a copy of another: the fake's shell forks itself for each of
// its sleeps, and such a copy names the same program until it has exec'd.
std::size_t host_programs_running(const std::string& program) {
  const auto found = processes_mentioning(program);
  std::size_t roots = 0;
  for (pid_t pid : found) {
    std::string stat = read_file(fmt::format("/proc/{}/stat", pid));
    const auto close = stat.rfind(')');
    pid_t parent = 0;
    if (close != std::string::npos) std::sscanf(stat.c_str() + close + 1, " %*c %d", &parent);
    if (std::find(found.begin(), found.end(), parent) == found.end()) ++roots;
  }
  return roots;
}

// One host and one bridge on the arms whatever spelling a second start gives the robot.
TEST_F(KioskFixture, ASecondSpellingOfTheRobotStartsNoSecondHostOrBridge) {
  write_host({});
  uv_.set_program_for("tandrell-manual-drive", {});
  ASSERT_TRUE(invoke("start_kiosk_host", R"({"nickname":"tandrell"})"));
  ASSERT_TRUE(invoke("start_kiosk_manual_drive", R"({"nickname":"tandrell"})"));
  ASSERT_TRUE(uv_.wait_for_runs(1, kWaitBound)) << "the bridge";
  for (const char* spelling : {"@tandrell", " tandrell", "tandrell "}) {
    SCOPED_TRACE(spelling);
    const std::string args = R"({"nickname":")" + std::string(spelling) + R"("})";
    (void)invoke("start_kiosk_host", args);
    (void)invoke("start_kiosk_manual_drive", args);
    EXPECT_EQ(host_entries(), 1u);
    EXPECT_EQ(host_programs_running(host_program().string()), 1u) << "host programs running";
    std::size_t bridges = 0;
    for (const auto& run : uv_.runs()) bridges += process_running(run.uv_pid) ? 1 : 0;
    EXPECT_EQ(bridges, 1u) << "bridges running: " << running_processes_of(uv_.runs());
  }
}

// The torque release stops every bridge on the arms, whatever nickname it was started for,
// before its utility runs.
TEST_F(KioskFixture, TheTorqueReleaseStopsTheBridgeOfAnyNickname) {
  register_configuration_commands(app_.commands());
  uv_.set_program_for("tandrell-manual-drive", {});
  uv_.set_program_for("-m", {.run_ticks = 0});
  ASSERT_TRUE(invoke("start_kiosk_manual_drive", R"({"nickname":"other"})"));
  ASSERT_TRUE(uv_.wait_for_runs(1, kWaitBound)) << "the bridge";
  const FakeUvRun bridge = uv_.runs().at(0);
  auto released = invoke("untorque_kiosk_robot_arms", R"({"nickname":"tandrell"})");
  ASSERT_TRUE(released) << released.error();
  EXPECT_EQ(drive_->size(), 0u) << "a bridge is still registered after the release";
  EXPECT_FALSE(process_running(bridge.uv_pid)) << "the bridge of another nickname drove through the release";
}

// What runs on the arms is read from the core's own record, for a page that did not start it
// (loaded again, or back from another page): true from the start to the reply, and a refused
// start of another kind changes nothing.
struct StatusCase {
  const char* name;
  Op running;
  Op refused;
  bool calibration;
  bool torque_release;
};

std::ostream& operator<<(std::ostream& out, const StatusCase& c) { return out << c.name; }

class ArmsStatusReads : public ArmsFixture, public ::testing::WithParamInterface<StatusCase> {
 protected:
  void expect_reads(bool calibration, bool torque_release, const std::string& when) {
    auto calibrating = invoke("is_kiosk_calibration_running", "{}");
    ASSERT_TRUE(calibrating) << calibrating.error();
    EXPECT_EQ(*calibrating, Json(calibration)) << "calibration read " << when;
    auto releasing = invoke("is_kiosk_torque_release_running", "{}");
    ASSERT_TRUE(releasing) << releasing.error();
    EXPECT_EQ(*releasing, Json(torque_release)) << "torque release read " << when;
  }
};

TEST_P(ArmsStatusReads, TellWhatHoldsTheArmsFromItsStartToItsReply) {
  const StatusCase& c = GetParam();
  expect_reads(false, false, "before anything runs");
  hold_arms(c.running, "tandrell");
  if (HasFatalFailure()) return;
  expect_reads(c.calibration, c.torque_release, "while it runs");

  auto refused = invoke(command(c.refused), args(c.refused, "tandrell"));
  ASSERT_FALSE(refused) << "started beside the running operation";
  expect_reads(c.calibration, c.torque_release, "after a refused start");

  const auto program = uv_.runs().at(0).program_pid;
  ASSERT_TRUE(program);
  ASSERT_EQ(::kill(*program, SIGKILL), 0);
  auto reply = held_reply_->get_future();
  (void)get_within(reply, kWaitBound, std::string("the reply of ") + command(c.running));
  expect_reads(false, false, "after its reply");
}

INSTANTIATE_TEST_SUITE_P(
    KioskArms, ArmsStatusReads,
    ::testing::Values(StatusCase{"Calibration", Op::Calibration, Op::TorqueRelease, true, false},
                      StatusCase{"TorqueRelease", Op::TorqueRelease, Op::Calibration, false, true}),
    [](const ::testing::TestParamInfo<StatusCase>& info) { return std::string(info.param.name); });

// The torque release keeps its way: it stops the host first and then runs, and the host is
// offered again once it is over.
TEST_F(KioskFixture, TheTorqueReleaseStopsTheHostThenFreesTheArmsForIt) {
  register_configuration_commands(app_.commands());
  write_host({});
  uv_.set_program_for("-m", {.run_ticks = 0});
  ASSERT_TRUE(invoke("start_kiosk_host", R"({"nickname":"tandrell"})"));
  auto released = invoke("untorque_kiosk_robot_arms", R"({"nickname":"other"})");
  ASSERT_TRUE(released) << released.error();
  EXPECT_EQ(host_entries(), 0u) << "the host of any nickname goes before the release";
  auto again = invoke("start_kiosk_host", R"({"nickname":"tandrell"})");
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, Json("Robot starting for nickname: tandrell"));
}

// On the kiosk the machine is the robot: one manual-drive bridge at a time whatever nickname a
// page or tool starts it for. Another nickname is refused as the host of another nickname is,
// another spelling of the running one finds it running, and once it has stopped any nickname
// may drive.
TEST_F(KioskFixture, OneBridgeDrivesTheKioskWhateverTheNickname) {
  uv_.set_program_for("tandrell-manual-drive", {});
  ASSERT_TRUE(invoke("start_kiosk_manual_drive", R"({"nickname":"tandrell"})"));
  ASSERT_TRUE(uv_.wait_for_runs(1, kWaitBound)) << "the first bridge";
  const FakeUvRun first = uv_.runs().at(0);
  struct Case {
    const char* nickname;
    std::string refusal;
  };
  const Case cases[] = {
      {"other", refusal("the robot host", "tandrell", "the robot host")},
      {"@ other", refusal("the robot host", "tandrell", "the robot host")},
      {"tandrell2", refusal("the robot host", "tandrell", "the robot host")},
      {"@\u00a0tandrell", "Manual drive bridge already running for nickname: tandrell"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nickname);
    auto reply = invoke("start_kiosk_manual_drive", to_json_text(Json{{"nickname", c.nickname}}));
    ASSERT_FALSE(reply) << "a second bridge started: " << to_json_text(*reply);
    EXPECT_EQ(reply.error(), c.refusal);
    EXPECT_EQ(uv_.runs().size(), 1u) << running_processes_of(uv_.runs());
    EXPECT_EQ(drive_->size(), 1u);
    EXPECT_TRUE(process_running(first.uv_pid)) << "the running bridge was touched";
  }

  ASSERT_TRUE(invoke("stop_kiosk_manual_drive", R"({"nickname":"tandrell"})"));
  auto other = invoke("start_kiosk_manual_drive", R"({"nickname":"other"})");
  ASSERT_TRUE(other) << other.error();
  EXPECT_EQ(*other, Json("Manual drive bridge started for nickname: other"));
  EXPECT_FALSE(process_running(first.uv_pid));
}

// Stop Robot leaves nothing driving the arms: the bridge goes with the host whatever nickname
// it was started for, and the page that shows the host never knew of it.
TEST_F(KioskFixture, StopRobotEndsTheBridgeOfAnyNickname) {
  write_host({});
  uv_.set_program_for("tandrell-manual-drive", {});
  ASSERT_TRUE(invoke("start_kiosk_host", R"({"nickname":"tandrell"})"));
  ASSERT_TRUE(invoke("start_kiosk_manual_drive", R"({"nickname":"other"})"));
  ASSERT_TRUE(uv_.wait_for_runs(1, kWaitBound)) << "the bridge";
  const FakeUvRun bridge = uv_.runs().at(0);
  ASSERT_TRUE(bridge.program_pid);

  auto stopped = invoke("stop_kiosk_host", R"({"nickname":"tandrell"})");
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ(*stopped, Json("Robot stopping for nickname: tandrell"));
  EXPECT_EQ(host_entries(), 0u);
  EXPECT_EQ(drive_->size(), 0u) << "a bridge is still registered after Stop Robot";
  EXPECT_FALSE(process_running(bridge.uv_pid)) << "the bridge of another nickname drove on after Stop Robot";
  EXPECT_TRUE(wait_until([&] { return !process_running(*bridge.program_pid); }, kWaitBound, "the bridge program's end"));
}

// The host keeps its own record on the arms while its bridge starts and stops beside it: a
// calibration asked after the bridge has gone is refused at once as beside the host, not made
// to wait for a lock nothing of this program lets go of.
TEST_F(KioskFixture, TheHostStillHoldsTheArmsAfterItsBridgeStops) {
  write_host({});
  register_configuration_commands(app_.commands());
  uv_.set_program_for("tandrell-manual-drive", {});
  uv_.set_program_for("tandrell-calibrate", {});
  ASSERT_TRUE(invoke("start_kiosk_host", R"({"nickname":"tandrell"})"));
  ASSERT_TRUE(invoke("start_kiosk_manual_drive", R"({"nickname":"tandrell"})"));
  ASSERT_TRUE(uv_.wait_for_runs(1, kWaitBound)) << "the bridge";
  ASSERT_TRUE(invoke("stop_kiosk_manual_drive", R"({"nickname":"tandrell"})"));

  // A reply within the suite's bound is "at once": the wait it must not start is 65 s.
  auto reply =
      invoke("remote_auto_calibrate", R"({"config":{"nickname":"tandrell","robot_type":"tandrell","full_reset":false}})");
  ASSERT_FALSE(reply) << "a calibration started beside the host";
  EXPECT_EQ(reply.error(), refusal("a calibration", "tandrell", "the robot host"));
  EXPECT_EQ(uv_.runs().size(), 1u) << "a calibration program ran";
  EXPECT_EQ(host_entries(), 1u);
}

}  // namespace
}  // namespace studio
