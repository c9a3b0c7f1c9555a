// A robot and its serial ports are held across programs: a start takes their lock files and
// every process of the operation keeps them, so a program that was killed while its operation
// ends (a recording saving) still holds them for the next program, and a second program on
// the same data folder never drives the same robot or port beside the first. A port is a
// device path; a relative path is refused rather than compared as written.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "common/json.hpp"
#include "modules/control/services/session/robot_operations.hpp"
#include "services/process/child_process.hpp"
#include "support/bounded_wait.hpp"
#include "support/fake_uv.hpp"
#include "support/live_session.hpp"
#include "support/support.hpp"

namespace studio {
namespace {

namespace fs = std::filesystem;
using namespace test_support;
using namespace std::chrono_literals;

RobotOperations::Holds running() {
  return [] { return RobotHold::Running; };
}

// Two programs' operations on one data folder and one machine, each its own RobotOperations.
struct TwoPrograms {
  TempDir root;
  std::shared_ptr<RobotOperations> program() const {
    auto operations = std::make_shared<RobotOperations>();
    operations->use_data_dir(root.path() / "data");
    operations->use_port_lock_dir(root.path() / "locks");
    return operations;
  }
};

// A program that was stopped while its operation's processes still run: the locks they
// inherited keep the robot and the ports held for the next program until they have ended.
TEST(RobotLocks, AnOperationOfAProgramThatIsGoneHoldsItsRobotAndPortsUntilItsProcessesEnd) {
  TwoPrograms machine;
  std::shared_ptr<ChildProcess> recorder;
  {
    auto first = machine.program();
    auto begun = first->begin(" arm", RobotOperation::Recording, "arm", running(), {"/dev/lock-a", "/dev/lock-b"});
    ASSERT_TRUE(begun) << begun.error();
    SpawnOptions options;
    options.argv = {"sleep", "600"};
    options.stdout_mode = StdioMode::Null;
    options.stderr_mode = StdioMode::Null;
    options.held_fds = begun->held_fds();
    auto spawned = ChildProcess::spawn(options);
    ASSERT_TRUE(spawned) << spawned.error();
    recorder = *spawned;
  }
  auto second = machine.program();
  struct Case {
    const char* what;
    const char* nickname;
    std::vector<std::string> ports;
    std::string refusal;  // empty: it starts
  };
  const Case cases[] = {
      {"the robot under another spelling", "@arm", {"/dev/lock-x"},
       ending_program_refusal(RobotOperation::Teleoperation, "arm")},
      {"another robot on one of its ports", "bot", {"/dev/lock-x", "/dev/lock-b"},
       ending_program_refusal(RobotOperation::Teleoperation, "serial port /dev/lock-b")},
      {"another robot on other ports", "bot", {"/dev/lock-x", "/dev/lock-y"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto from = std::chrono::steady_clock::now();
    auto begun = second->begin(c.nickname, RobotOperation::Teleoperation, c.nickname, [] { return RobotHold::Released; },
                               c.ports, 300ms);
    if (c.refusal.empty()) {
      EXPECT_TRUE(begun) << begun.error();
      continue;
    }
    ASSERT_FALSE(begun) << "started beside the ending recording";
    EXPECT_EQ(begun.error(), c.refusal);
    EXPECT_GE(std::chrono::steady_clock::now() - from, 300ms) << "gave up before its bound";
  }
  // Once the last process of the recording is gone, the robot and its ports are free.
  recorder->signal_group(SIGKILL);
  ASSERT_TRUE(recorder->wait_for(kWaitBound)) << "the recorder's end";
  auto begun = second->begin("@arm", RobotOperation::Teleoperation, "arm", running(), {"/dev/lock-a"}, kWaitBound);
  EXPECT_TRUE(begun) << begun.error();
}

// The lock folder may be shared by every user of the machine: a link planted in its place is
// not followed, and nothing is created where it points.
TEST(RobotLocks, APlantedLinkForTheLockFolderIsNotFollowed) {
  TwoPrograms machine;
  fs::create_directories(machine.root.path() / "data");
  fs::create_directories(machine.root.path() / "elsewhere");
  fs::create_symlink(machine.root.path() / "elsewhere", machine.root.path() / "data" / "locks");
  auto begun = machine.program()->begin("arm", RobotOperation::Teleoperation, "arm", running(), {}, 0ms);
  ASSERT_FALSE(begun) << "started with its lock behind a planted link";
  EXPECT_TRUE(fs::is_empty(machine.root.path() / "elsewhere"));
}

// A start under way holds what it claimed until it has registered its operation, for every
// other start: another kind on the robot, another robot on the ports.
TEST(RobotLocks, AStartStillClaimingHoldsTheRobotAndItsPorts) {
  TwoPrograms machine;
  auto operations = machine.program();
  // The teleoperation's session is registered only once the start says so.
  auto registered = std::make_shared<std::atomic<bool>>(false);
  auto holds = [registered] { return registered->load() ? RobotHold::Running : RobotHold::Released; };
  auto start = std::make_optional(
      *operations->begin("arm", RobotOperation::Teleoperation, "arm", holds, {"/dev/claim-a"}, 0ms));

  auto port = operations->begin("bot", RobotOperation::Calibration, "calibration", running(), {"/dev/claim-a"}, 0ms);
  ASSERT_FALSE(port) << "another robot's start took the port of a start still claiming it";
  EXPECT_EQ(port.error(),
            serial_port_refusal(RobotOperation::Calibration, "/dev/claim-a", "arm", RobotOperation::Teleoperation));

  auto racing = std::async(std::launch::async, [&] {
    return operations->begin("@arm", RobotOperation::Recording, "arm", running(), {}, 0ms);
  });
  // Whatever the racing start does, it must not get through while the teleoperation starts.
  if (racing.wait_for(300ms) == std::future_status::ready) {
    auto early = racing.get();
    ASSERT_FALSE(early) << "a recording started while the teleoperation of its robot was starting";
    return;
  }
  registered->store(true);
  start.reset();
  ASSERT_EQ(racing.wait_for(kWaitBound), std::future_status::ready) << "the racing recording's answer";
  auto late = racing.get();
  ASSERT_FALSE(late) << "a recording started beside the teleoperation";
  EXPECT_EQ(late.error(), robot_operation_refusal(RobotOperation::Recording, "arm", RobotOperation::Teleoperation));
}

// A port is the device its path names, however it is written; a relative path names no device
// for sure and is refused; a text that is no path at all ("COM5") is compared as written.
TEST(RobotLocks, PortTextsAreDevicePathsOrRefused) {
  TwoPrograms machine;
  auto operations = machine.program();
  ASSERT_TRUE(operations->begin("arm", RobotOperation::Teleoperation, "arm", running(), {"/dev/odd-a", "COM5"}, 0ms));
  auto not_a_path = [](const std::string& port) {
    return fmt::format("Failed to start a calibration: serial port {} is not a device path. Stop the active robot "
                       "operation before starting a calibration.",
                       port);
  };
  auto in_use = [](const std::string& port) {
    return serial_port_refusal(RobotOperation::Calibration, port, "arm", RobotOperation::Teleoperation);
  };
  struct Case {
    const char* port;
    std::string refusal;  // empty: it starts
  };
  const Case cases[] = {
      {"../../../../dev/odd-a", not_a_path("../../../../dev/odd-a")},
      {"dev/odd-a", not_a_path("dev/odd-a")},
      {"./odd-a", not_a_path("./odd-a")},
      {"/dev/x/../odd-a", in_use("/dev/x/../odd-a")},
      {"/dev/odd-a/", in_use("/dev/odd-a/")},
      {"/dev/./odd-a", in_use("/dev/./odd-a")},
      {"COM5", in_use("COM5")},
      {"COM6", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port);
    auto begun = operations->begin("bot", RobotOperation::Calibration, "calibration", [] { return RobotHold::Released; },
                                   {c.port}, 0ms);
    if (c.refusal.empty()) {
      EXPECT_TRUE(begun) << begun.error();
    } else {
      ASSERT_FALSE(begun) << "started on " << c.port;
      EXPECT_EQ(begun.error(), c.refusal);
    }
  }
}

// Through the real program: the session tool on one data folder, the fake uv as its uv.
class ToolOnAFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(project_ / "modules" / "lerobot-halvex" / ".venv" / "bin");
    fs::create_directories(root_.path() / "tmp");
  }
  void TearDown() override {
    for (pid_t pid : processes_mentioning(root_.path().string())) ::kill(pid, SIGKILL);
  }

  std::unique_ptr<LiveSession> tool(const fs::path& data) {
    return std::make_unique<LiveSession>(std::vector<std::string>{"--data-dir", data.string()},
                                         std::vector<std::pair<std::string, std::optional<std::string>>>{
                                             {"HOME", (root_.path() / "home").string()},
                                             {"TMPDIR", (root_.path() / "tmp").string()},
                                             {"PATH", "/usr/local/bin:/usr/bin:/bin"},
                                             {"TANDRELL_PROJECT_ROOT", project_.string()},
                                             {"TANDRELL_LOCK_DIR", (root_.path() / "locks").string()}});
  }
  std::unique_ptr<LiveSession> tool() { return tool(data_); }

  static std::string teleop(const std::string& nickname, const std::string& left, const std::string& right,
                            const std::string& address = "127.0.0.1") {
    Json config = Json::object();
    config["nickname"] = nickname;
    config["remote_ip"] = address;
    config["left_arm_port"] = left;
    config["right_arm_port"] = right;
    config["keyboard"] = "k";
    config["fps"] = 30;
    config["display_data"] = false;
    Json args = Json::object();
    args["config"] = config;
    return "start_remote_teleop " + to_json_text(args);
  }

  // The answer lines ("ok ..." or "err ...") of the tool, in order.
  static std::vector<std::string> answers(const LiveSession& session) {
    std::vector<std::string> out;
    std::string all = session.answers();
    for (std::size_t at = 0, nl; (nl = all.find('\n', at)) != std::string::npos; at = nl + 1) {
      std::string line = all.substr(at, nl - at);
      if (line.starts_with("ok ") || line.starts_with("err ")) out.push_back(line);
    }
    return out;
  }
  static std::vector<std::string> wait_for_answers(const LiveSession& session, std::size_t count,
                                                   std::chrono::milliseconds bound) {
    EXPECT_TRUE(eventually([&] { return answers(session).size() >= count; }, bound))
        << count << " answers of the tool\n"
        << session.answers() << session.log();
    return answers(session);
  }
  std::vector<FakeUvRun> runs_of(const std::string& entry_point) const {
    std::vector<FakeUvRun> found;
    for (const auto& run : uv_.runs())
      if (run.args.size() > 2 && run.args[2] == entry_point) found.push_back(run);
    return found;
  }

  TempDir root_;
  fs::path data_ = root_.path() / "data";
  fs::path project_ = root_.path() / "project";
  FakeUv uv_{data_ / "bin"};
};

std::string refused_json(const std::string& text) { return "err " + to_json_text(Json(text)); }

// Two programs on one folder never drive one robot or one port at once.
TEST_F(ToolOnAFolder, ASecondLiveProgramIsRefusedTheRobotAndItsPorts) {
  uv_.set_program({.tick_line = "working"});
  auto first = tool();
  ASSERT_TRUE(first->started());
  first->send(teleop("arm", "/dev/e2e-a", "/dev/e2e-b"));
  auto answered = wait_for_answers(*first, 1, kWaitBound);
  ASSERT_FALSE(answered.empty());
  ASSERT_TRUE(answered[0].starts_with("ok ")) << answered[0];
  ASSERT_TRUE(uv_.wait_for_runs(1, kWaitBound)) << "the first program's teleoperation";

  auto second = tool();
  ASSERT_TRUE(second->started());
  second->send(teleop("@arm", "/dev/e2e-x", "/dev/e2e-y"));
  second->send(teleop("bot", "/dev/e2e-x", "/dev/e2e-b"));
  auto refused = wait_for_answers(*second, 2, kWaitBound);
  ASSERT_EQ(refused.size(), 2u);
  EXPECT_EQ(refused[0], refused_json(other_program_refusal(RobotOperation::Teleoperation, "arm")));
  EXPECT_EQ(refused[1], refused_json(other_program_refusal(RobotOperation::Teleoperation, "serial port /dev/e2e-b")));
  EXPECT_EQ(uv_.runs().size(), 1u) << "a second program drove beside the first";
}

// A program killed while its recording saves: the next program on the folder drives neither
// that robot nor its ports beside the saving recorder.
TEST_F(ToolOnAFolder, AKilledProgramsSavingRecorderHoldsItsRobotAndPortsForTheNextProgram) {
  uv_.set_program({.tick_line = "working"});
  // Silent while it saves for 4 s, and deaf to TERM: only its own stop ends it, after its save.
  uv_.set_program_for("lerobot-record", {.escape_delay_ticks = 80, .ignore_terminate = true,
                                         .ignore_broken_pipe = true, .marks_saved = true});
  auto first = tool();
  ASSERT_TRUE(first->started());
  first->send(R"(start_remote_record {"config":{"robot_id":"r-1","nickname":"arm","remote_ip":"127.0.0.1","left_arm_port":"/dev/e2e-a","right_arm_port":"/dev/e2e-b","keyboard":"k","repo_id":"me/cubes","num_episodes":1,"episode_time_s":60,"reset_time_s":0,"single_task":"pick"}})");
  auto answered = wait_for_answers(*first, 1, kWaitBound);
  ASSERT_FALSE(answered.empty());
  ASSERT_TRUE(answered[0].starts_with("ok ")) << answered[0];
  ASSERT_TRUE(uv_.wait_for_runs(1, kWaitBound)) << "the recorder";
  const FakeUvRun recorder = runs_of("lerobot-record").at(0);
  ASSERT_TRUE(recorder.program_pid);

  ASSERT_EQ(::kill(first->pid(), SIGKILL), 0);
  ASSERT_TRUE(first->wait_for_exit(kWaitBound)) << "the killed tool's end";
  auto second = tool();
  ASSERT_TRUE(second->started());
  // Held by the recorder's robot, and by one of its ports.
  second->send(teleop("@arm", "/dev/e2e-x", "/dev/e2e-y", "127.0.0.3"));
  second->send(teleop("bot", "/dev/e2e-z", "/dev/e2e-b", "127.0.0.2"));
  // On another data folder, held by the recorder's robot address alone.
  const fs::path other_data = root_.path() / "other-data";
  FakeUv other_uv{other_data / "bin", {.tick_line = "working"}};
  auto third = tool(other_data);
  ASSERT_TRUE(third->started());
  third->send(teleop("rig", "/dev/e2e-p", "/dev/e2e-q", " 127.0.0.1"));

  // Until every start has answered, no teleoperation runs while the recorder does.
  auto recorder_running = [&] { return process_running(recorder.uv_pid) || process_running(*recorder.program_pid); };
  std::string beside;
  const bool all = eventually(
      [&] {
        auto teleoperations = runs_of("lerobot-teleoperate");
        for (const auto& run : other_uv.runs()) teleoperations.push_back(run);
        for (const auto& run : teleoperations)
          if (recorder_running() && beside.empty()) beside = to_json_text(Json(run.args));
        return answers(*second).size() >= 2 && !answers(*third).empty();
      },
      120s);
  ASSERT_TRUE(all) << "the later programs' answers\n"
                   << second->answers() << second->log() << third->answers() << third->log();
  EXPECT_TRUE(beside.empty()) << "a teleoperation ran beside the saving recorder: " << beside;
  auto lines = answers(*second);
  for (const auto& line : answers(*third)) lines.push_back(line);
  for (const auto& line : lines) {
    if (line.starts_with("ok ")) continue;
    EXPECT_NE(line.find("is still in use by a program that was stopped and is ending"), std::string::npos) << line;
  }
  EXPECT_TRUE(eventually([&] { return !recorder_running(); }, 60s)) << "the recorder's end";
  EXPECT_TRUE(runs_of("lerobot-record").at(0).saved) << "the recorder was not stopped by its own stop";
}

// Two programs on two data folders share no robot lock, but one robot address is one robot to
// them too: the second is refused it, whatever nickname and spelling it gives, and drives
// another host beside the first.
TEST_F(ToolOnAFolder, TwoProgramsDriveOneRobotAddressOneAtATime) {
  uv_.set_program({.tick_line = "working"});
  const fs::path other_data = root_.path() / "other-data";
  FakeUv other_uv{other_data / "bin", {.tick_line = "working"}};
  auto first = tool();
  ASSERT_TRUE(first->started());
  first->send(teleop("arm", "/dev/e2e-a", "/dev/e2e-b", "10.0.0.7"));
  auto answered = wait_for_answers(*first, 1, kWaitBound);
  ASSERT_FALSE(answered.empty());
  ASSERT_TRUE(answered[0].starts_with("ok ")) << answered[0];
  ASSERT_TRUE(uv_.wait_for_runs(1, kWaitBound)) << "the first program's teleoperation";

  auto second = tool(other_data);
  ASSERT_TRUE(second->started());
  second->send(teleop("bot", "/dev/e2e-x", "/dev/e2e-y", " 10.0.0.7 "));
  second->send(
      R"(start_remote_replay {"config":{"nickname":"rig","remote_ip":"::ffff:10.0.0.7","repo_id":"halvex-studio/demo","episode":1,"fps":30}})");
  second->send(teleop("bot", "/dev/e2e-x", "/dev/e2e-y", "10.0.0.8"));
  auto replies = wait_for_answers(*second, 3, kWaitBound);
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(replies[0], refused_json(other_program_refusal(RobotOperation::Teleoperation, "the robot at 10.0.0.7")));
  EXPECT_EQ(replies[1], refused_json(other_program_refusal(RobotOperation::Replay, "the robot at ::ffff:10.0.0.7")));
  EXPECT_TRUE(replies[2].starts_with("ok ")) << "another host is free: " << replies[2];
  EXPECT_EQ(uv_.runs().size(), 1u);
  ASSERT_TRUE(other_uv.wait_for_runs(1, kWaitBound)) << "the second program's teleoperation of another host";
  EXPECT_EQ(other_uv.runs().size(), 1u) << "the second program drove the first one's robot";
}

}  // namespace
}  // namespace studio
