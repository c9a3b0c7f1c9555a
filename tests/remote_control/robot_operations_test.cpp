// One operation at a time on a robot: while one kind runs for a nickname, a start of every
// other kind is refused and spawns nothing, and so is a second calibration; a session of the
// same kind and other robots are not held back; two starts of different kinds at the same
// moment give one child. Leader-arm serial ports are held against every other robot.
#include <atomic>
#include <filesystem>
#include <fstream>
#include <latch>
#include <thread>

#include "common/text.hpp"
#include "modules/control/controllers/configuration/configuration_commands.hpp"
#include "modules/control/services/session/robot_operations.hpp"
#include "rollout/policy_run_fixture.hpp"

namespace studio {
namespace {

using namespace test_support;

// The operations on a robot, as the frontend starts them.
struct Operation {
  const char* kind;    // as a refusal names it
  const char* noun;    // as a port refusal names the holder's operation
  const char* start;   // the start command
  const char* config;  // its config: NICK the nickname, LEFT and RIGHT the leader ports, ADDR the robot's address
  const char* stop;    // the stop command; a calibration has none and ends with its program
};

const Operation kOperations[] = {
    {"teleoperation", "teleoperation", "start_remote_teleop",
     R"({"nickname":NICK,"remote_ip":ADDR,"left_arm_port":LEFT,"right_arm_port":RIGHT,
         "keyboard":"kbd","fps":30,"display_data":false})",
     "stop_remote_teleop"},
    {"a recording", "recording", "start_remote_record",
     R"({"robot_id":"r-1","nickname":NICK,"remote_ip":ADDR,"left_arm_port":LEFT,"right_arm_port":RIGHT,
         "keyboard":"kbd","repo_id":"me/cubes","num_episodes":2,"episode_time_s":60,"reset_time_s":2,
         "single_task":"pick the cube"})",
     "stop_remote_record"},
    {"a replay", "replay", "start_remote_replay",
     R"({"nickname":NICK,"remote_ip":ADDR,"repo_id":"halvex-studio/demo","episode":1,"fps":30})",
     "stop_remote_replay"},
    {"a rollout", "rollout", "start_remote_rollout",
     R"({"nickname":NICK,"remote_ip":ADDR,"model_path":"halvex/act-towel","task":"fold","duration":60})",
     "stop_remote_rollout"},
    {"inference", "inference", "start_remote_inference",
     R"({"nickname":NICK,"remote_ip":ADDR,"model_path":"org/m","single_task":"t","fps":30,"display_data":false,
         "display_compressed_images":false})",
     "stop_remote_inference"},
    {"a calibration", "calibration", "desktop_auto_calibrate_teleoperator",
     R"({"nickname":NICK,"teleop_type":"bi_tandrell_leader","left_arm_port":LEFT,"right_arm_port":RIGHT})",
     nullptr},
};
const Operation& kTeleoperation = kOperations[0];
const Operation& kRecording = kOperations[1];
const Operation& kReplay = kOperations[2];
const Operation& kRollout = kOperations[3];
const Operation& kInference = kOperations[4];
const Operation& kCalibration = kOperations[5];

std::string refusal(const Operation& starting, const std::string& nickname, const Operation& running) {
  return std::string("Failed to start ") + starting.kind + ": " + nickname + " is running " + running.kind +
         ". Stop the active robot operation before starting " + starting.kind + ".";
}

std::string port_refusal(const Operation& starting, const std::string& port, const std::string& holder,
                         const Operation& holding) {
  return std::string("Failed to start ") + starting.kind + ": serial port " + port + " is in use by " + holder +
         "'s " + holding.noun + ". Stop the active robot operation before starting " + starting.kind + ".";
}

std::string address_refusal(const Operation& starting, const std::string& address, const std::string& holder,
                            const Operation& holding) {
  return std::string("Failed to start ") + starting.kind + ": the robot at " + address + " is in use by " + holder +
         "'s " + holding.noun + ". Stop the active robot operation before starting " + starting.kind + ".";
}

// The leader-arm ports a start names (kinds without leader arms name none).
struct Ports {
  std::string left;
  std::string right;
};
const Ports kArmPorts{"/dev/a", "/dev/b"};
const Ports kOtherPorts{"/dev/c", "/dev/d"};

void replace_token(std::string& text, const std::string& token, const std::string& value) {
  if (auto at = text.find(token); at != std::string::npos) text.replace(at, token.size(), value);
}

// One operation started and still under way.
struct Running {
  const Operation* operation = nullptr;
  std::string nickname;
  FakeUvRun run;
  std::shared_ptr<SessionEntry> entry;   // a session's registry entry
  std::future<CommandResult> reply;      // a calibration's, once its program has ended
};

class OneOperationPerRobot : public PolicyRunSession {
 protected:
  void SetUp() override {
    PolicyRunSession::SetUp();
    register_configuration_commands(app_.commands());
    // Every program runs until it is stopped.
    uv_.set_program({.tick_line = "working"});
  }

  SessionRegistry* registry_of(const Operation& op) {
    if (&op == &kTeleoperation) return teleop_.get();
    if (&op == &kRecording) return record_.get();
    if (&op == &kReplay) return replay_.get();
    if (&op == &kRollout) return rollout_.get();
    if (&op == &kInference) return inference_.get();
    return nullptr;
  }

  // A robot's address is its own unless a case gives one: two robots on one host are one robot.
  static std::string address_of(const std::string& nickname) { return robot_key(nickname) + ".robots.test"; }

  std::future<CommandResult> begin(const Operation& op, const std::string& nickname,
                                   std::latch* together = nullptr, const Ports& ports = kArmPorts,
                                   const std::optional<std::string>& address = std::nullopt) {
    std::string config = op.config;
    replace_token(config, "NICK", to_json_text(Json(nickname)));
    replace_token(config, "LEFT", to_json_text(Json(ports.left)));
    replace_token(config, "RIGHT", to_json_text(Json(ports.right)));
    replace_token(config, "ADDR", to_json_text(Json(address.value_or(address_of(nickname)))));
    std::string args = R"({"config":)" + config + "}";
    return std::async(std::launch::async, [this, name = std::string(op.start), args, together] {
      if (together) together->arrive_and_wait();
      return invoke(name, args.c_str());
    });
  }

  // The start's reply. One that does not come (a calibration that was let run) is failed, and
  // every program is ended so that it comes.
  CommandResult answer(std::future<CommandResult>& reply, const std::string& what) {
    if (reply.wait_for(30s) != std::future_status::ready) {
      ADD_FAILURE() << what << ": no reply within 30 s";
      for (const auto& run : uv_.runs()) {
        if (run.program_pid) ::kill(*run.program_pid, SIGKILL);
        ::kill(run.uv_pid, SIGKILL);
      }
    }
    return reply.get();
  }

  // Starts an operation and waits for its program and its command-log row.
  Running start(const Operation& op, const std::string& nickname, const Ports& ports = kArmPorts,
                const std::optional<std::string>& address = std::nullopt) {
    Running running{&op, nickname, {}, nullptr, {}};
    const std::size_t runs = uv_.runs().size();
    const std::size_t rows = row_count();
    running.reply = begin(op, nickname, nullptr, ports, address);
    if (op.stop) {
      auto reply = answer(running.reply, std::string(op.start) + " " + nickname);
      EXPECT_TRUE(reply) << op.start << " " << nickname << ": " << reply.error();
      running.entry = registry_of(op)->find(nickname);
      EXPECT_TRUE(running.entry) << op.start << " " << nickname << " registered nothing";
    }
    EXPECT_TRUE(uv_.wait_for_runs(runs + 1, 30s)) << "the program of " << op.start << " " << nickname;
    EXPECT_TRUE(eventually([&] { return row_count() == rows + 1; }, 30s))
        << "the command-log row of " << op.start << " " << nickname;
    auto all = uv_.runs();
    if (all.size() > runs) running.run = all.back();
    return running;
  }

  // Whether the operation is still the one that runs, untouched.
  void expect_untouched(Running& running, const std::string& what) {
    ASSERT_TRUE(running.run.program_pid) << what;
    EXPECT_TRUE(process_running(*running.run.program_pid)) << what << ": the program of " << running.operation->kind
                                                           << " is gone";
    if (running.operation->stop) {
      EXPECT_EQ(registry_of(*running.operation)->find(running.nickname), running.entry)
          << what << ": the session of " << running.operation->kind << " was replaced";
    } else {
      EXPECT_EQ(running.reply.wait_for(0s), std::future_status::timeout) << what << ": the calibration answered";
    }
  }

  // Stops the operation and waits until it no longer holds its robot.
  void end(Running& running) {
    const Operation& op = *running.operation;
    if (op.stop) {
      auto stopped = invoke(op.stop, to_json_text(Json{{"nickname", running.nickname}}).c_str());
      EXPECT_TRUE(stopped) << op.stop << " " << running.nickname << ": " << stopped.error();
      EXPECT_TRUE(eventually([&] { return !registry_of(op)->busy(running.nickname); }, 30s))
          << op.kind << " of " << running.nickname << " still ending after 30 s";
    } else {
      if (running.run.program_pid) ::kill(*running.run.program_pid, SIGKILL);
      (void)answer(running.reply, "the ended calibration of " + running.nickname);
    }
  }
};

TEST_F(OneOperationPerRobot, AnOperationRefusesEveryOtherKindOnItsRobotAndOnlyThere) {
  for (const Operation& first : kOperations) {
    const std::string nickname = std::string("Arm of ") + first.kind;
    SCOPED_TRACE(std::string("running: ") + first.kind);
    const std::size_t runs_before = uv_.runs().size();
    Running running = start(first, nickname);

    for (const Operation& second : kOperations) {
      if (&second == &first) continue;
      const std::string what = std::string(second.start) + " beside " + first.kind;
      const std::size_t runs = uv_.runs().size();
      const std::size_t rows = row_count();
      auto reply = begin(second, nickname);
      auto answered = answer(reply, what);
      ASSERT_FALSE(answered) << what << " started: " << answered->dump();
      EXPECT_EQ(answered.error(), refusal(second, nickname, first)) << what;
      EXPECT_EQ(uv_.runs().size(), runs) << what << " spawned a program";
      EXPECT_EQ(row_count(), rows) << what << " added a command-log row";
      if (second.stop) { EXPECT_FALSE(registry_of(second)->busy(nickname)) << what; }
      expect_untouched(running, what);
    }

    // Another robot on other ports is free for another kind, and a session of this one for the
    // same kind, which replaces it; a second calibration of the robot is refused.
    const Operation& other = &first == &kCalibration ? kTeleoperation : kCalibration;
    Running elsewhere = start(other, "another arm", kOtherPorts);
    expect_untouched(running, "another robot's start");
    if (first.stop) {
      Running again = start(first, nickname);
      EXPECT_TRUE(eventually([&] { return !process_running(*running.run.program_pid); }, 30s))
          << "the restarted " << first.kind << " still runs";
      EXPECT_NE(registry_of(first)->find(nickname), running.entry);
      expect_untouched(again, "the restarted operation");
      end(again);
    } else {
      const std::size_t runs = uv_.runs().size();
      auto reply = begin(first, nickname);
      auto answered = answer(reply, "a second calibration");
      ASSERT_FALSE(answered) << "a second calibration started";
      EXPECT_EQ(answered.error(), refusal(first, nickname, first));
      EXPECT_EQ(uv_.runs().size(), runs) << "a second calibration spawned a program";
      expect_untouched(running, "a second calibration");
      end(running);
    }
    end(elsewhere);
    // Nothing refused ran late either: the first, the other robot's and a session's restart.
    EXPECT_EQ(uv_.runs().size(), runs_before + (first.stop ? 3 : 2)) << "programs run while " << first.kind << " ran";
  }
}

// A stop returns before its program has gone; a start of another kind right after it waits
// for that end instead of being refused, and its program starts only once the old one is gone.
TEST_F(OneOperationPerRobot, AStartRightAfterAnotherKindsStopWaitsForItsEnd) {
  uv_.set_program_for("lerobot-teleoperate", {.tick_line = "working", .ignore_terminate = true});
  // The stopped program shrugs off TERM and is killed only after this: its end is well after the stop's reply.
  teleop_->timings.reap_limit = 5000ms;
  Running teleoperation = start(kTeleoperation, "arm");
  ASSERT_TRUE(teleoperation.run.program_pid);
  auto stopped = invoke("stop_remote_teleop", R"({"nickname":"arm"})");
  ASSERT_TRUE(stopped) << stopped.error();
  ASSERT_TRUE(teleop_->busy("arm")) << "the teleoperation ended before the test could start beside its end";
  Running recording = start(kRecording, "arm");
  EXPECT_FALSE(process_running(*teleoperation.run.program_pid))
      << "the recording started while the stopped teleoperation still ran";
  EXPECT_FALSE(teleop_->busy("arm"));
  expect_untouched(recording, "the recording after the teleoperation's end");
  end(recording);
}

TEST_F(OneOperationPerRobot, TwoStartsOfDifferentKindsAtOnceGiveOneChild) {
  struct Race {
    const Operation& a;
    const Operation& b;
  };
  const Race races[] = {{kTeleoperation, kRecording}, {kReplay, kRollout}, {kInference, kCalibration}};
  int round = 0;
  for (const auto& race : races) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      const std::string nickname = "race " + std::to_string(++round);
      const std::string what = std::string(race.a.kind) + " against " + race.b.kind + ", " + nickname;
      const std::size_t runs = uv_.runs().size();
      std::latch together(2);
      auto first = begin(race.a, nickname, &together);
      auto second = begin(race.b, nickname, &together);
      // A session answers at once; a calibration only when refused, else once it has ended.
      CommandResult a = answer(first, what);
      bool calibration_won = false;
      if (!race.b.stop && !a) {
        calibration_won = true;
        EXPECT_TRUE(uv_.wait_for_runs(runs + 1, 30s)) << what << ": no program";
        auto all = uv_.runs();
        if (all.size() > runs && all.back().program_pid) ::kill(*all.back().program_pid, SIGKILL);
      }
      CommandResult b = answer(second, what);
      const int started = (a ? 1 : 0) + (b || calibration_won ? 1 : 0);
      EXPECT_EQ(started, 1) << what << ": " << (a ? "ok" : a.error()) << " / " << (b ? "ok" : b.error());
      if (!a) { EXPECT_EQ(a.error(), refusal(race.a, nickname, race.b)) << what; }
      if (!b && !calibration_won) { EXPECT_EQ(b.error(), refusal(race.b, nickname, race.a)) << what; }
      EXPECT_TRUE(uv_.wait_for_runs(runs + 1, 30s)) << what << ": no program";
      for (const Operation* op : {&race.a, &race.b})
        if (op->stop && registry_of(*op)->find(nickname))
          (void)invoke(op->stop, to_json_text(Json{{"nickname", nickname}}).c_str());
      for (const Operation* op : {&race.a, &race.b})
        if (op->stop) {
          EXPECT_TRUE(eventually([&] { return !registry_of(*op)->busy(nickname); }, 30s)) << what;
        }
      EXPECT_EQ(uv_.runs().size(), runs + 1) << what << ": children";
    }
  }
}

// A nickname is the robot's id however a caller writes it: an operation of "@arm" holds the
// robot a start of "arm" asks for, whichever kind comes first, and the refusal names the robot
// as the running operation was started.
TEST_F(OneOperationPerRobot, LeadingAtSignsNameTheSameRobot) {
  struct Case {
    const Operation& first;
    const char* first_nickname;
    const Operation& second;
    const char* second_nickname;
    const char* holder;  // as the running operation keeps it (a calibration drops the at signs)
  };
  const Case cases[] = {
      {kTeleoperation, "@arm", kCalibration, "arm", "@arm"},
      {kCalibration, "@arm", kTeleoperation, "arm", "arm"},
      {kRecording, "@@bench", kRollout, "bench", "@@bench"},
  };
  for (const auto& c : cases) {
    const std::string what = std::string(c.second.start) + " " + c.second_nickname + " beside " + c.first.kind + " of " +
                             c.first_nickname;
    SCOPED_TRACE(what);
    Running running = start(c.first, c.first_nickname);
    const std::size_t runs = uv_.runs().size();
    const std::size_t rows = row_count();
    auto reply = begin(c.second, c.second_nickname);
    auto answered = answer(reply, what);
    ASSERT_FALSE(answered) << what << " started: " << answered->dump();
    EXPECT_EQ(answered.error(), refusal(c.second, c.holder, c.first)) << what;
    EXPECT_EQ(uv_.runs().size(), runs) << what << " spawned a program";
    EXPECT_EQ(row_count(), rows) << what << " added a command-log row";
    expect_untouched(running, what);
    end(running);
  }
}

// A start of the same kind under another spelling of a running robot replaces its session,
// the old program gone first, never beside it; a second calibration is refused. A refusal
// names the robot as its running operation was started (trimmed), not as the caller wrote it.
TEST_F(OneOperationPerRobot, EverySpellingOfARobotIsOneRobotForEveryKind) {
  const char* const spellings[] = {"arm", " arm", "arm ", "@arm"};
  auto live_programs = [&] {
    std::size_t n = 0;
    for (const auto& run : uv_.runs()) n += process_running(run.uv_pid) ? 1 : 0;
    return n;
  };
  for (const Operation& op : kOperations) {
    SCOPED_TRACE(op.kind);
    const Operation& other = &op == &kTeleoperation ? kRecording : kTeleoperation;
    std::optional<Running> current;
    for (const char* spelling : spellings) {
      if (current && !op.stop) {
        const std::size_t runs = uv_.runs().size();
        auto reply = begin(op, spelling);
        auto answered = answer(reply, std::string("a second calibration as '") + spelling + "'");
        ASSERT_FALSE(answered) << "a second calibration started as '" << spelling << "'";
        EXPECT_EQ(answered.error(), refusal(op, "arm", op));
        EXPECT_EQ(uv_.runs().size(), runs) << "a second calibration spawned a program";
        continue;
      }
      current = start(op, spelling);
      EXPECT_EQ(live_programs(), 1u) << "programs running after the start as '" << spelling
                                     << "': " << running_processes_of(uv_.runs());
    }
    auto reply = begin(other, "arm");
    auto answered = answer(reply, std::string(other.start) + " beside " + op.kind);
    ASSERT_FALSE(answered) << other.start << " started beside " << op.kind;
    EXPECT_EQ(answered.error(), refusal(other, op.stop ? "@arm" : "arm", op));
    EXPECT_EQ(live_programs(), 1u) << running_processes_of(uv_.runs());
    end(*current);
  }
}

// A teleoperation that crashed gives up its robot and its ports as soon as its program is
// gone, not at its monitor's first look: the monitor keeps its own timing.
TEST_F(OneOperationPerRobot, ACrashedOperationGivesUpItsRobotAndPortsAtOnce) {
  uv_.set_program_for("lerobot-teleoperate", {.run_ticks = 20, .exit_code = 1});
  teleop_->timings.monitor = {15000ms, 5000ms};
  Running crashed = start(kTeleoperation, "crashy");
  ASSERT_TRUE(crashed.run.program_pid);
  ASSERT_TRUE(wait_until([&] { return !process_running(crashed.run.uv_pid); }, kWaitBound,
                         "the crashed teleoperation's end"));
  struct Case {
    const char* what;
    const char* nickname;
    Ports ports;
  };
  const Case cases[] = {
      {"another robot on its ports", "bot", kArmPorts},
      {"a calibration of the crashed robot", "crashy", kOtherPorts},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A refusal answers at once; the start that goes ahead answers only once ended.
    std::optional<Running> calibration;
    std::string last_refusal;
    ASSERT_TRUE(wait_until(
        [&] {
          const std::size_t runs = uv_.runs().size();
          auto reply = begin(kCalibration, c.nickname, nullptr, c.ports);
          auto ran = [&] {
            auto all = uv_.runs();
            return all.size() > runs && all.back().program_pid.has_value();
          };
          if (!eventually([&] { return reply.wait_for(0s) == std::future_status::ready || ran(); }, kWaitBound))
            return false;
          if (!ran()) {
            auto answered = reply.get();
            last_refusal = answered ? "an answer before its program ran" : answered.error();
            return false;
          }
          calibration = Running{&kCalibration, c.nickname, uv_.runs().back(), nullptr, std::move(reply)};
          return true;
        },
        kWaitBound, "the calibration after the crash"))
        << "last refused with: " << last_refusal;
    EXPECT_TRUE(teleop_->find("crashy")) << "started only once the monitor had looked";
    EXPECT_TRUE(payloads("teleop-process-shutdown").empty()) << "the monitor reported before its time";
    end(*calibration);
  }
}

// How an operation that another kind's start finds holds the robot, call after call.
struct EndingHold {
  std::shared_ptr<std::atomic<int>> asked = std::make_shared<std::atomic<int>>(0);
  int ending_answers;  // Ending this many times, then Released; -1: Ending for good
  RobotHold operator()() const {
    const int n = asked->fetch_add(1);
    return ending_answers < 0 || n < ending_answers ? RobotHold::Ending : RobotHold::Released;
  }
};

// A start that finds another kind's stopped operation still ending waits for that end within
// its own bound: it goes on once the operation let go, and gives up with the refusal naming
// it once the bound is over, also when that operation never ends.
TEST(RobotOperationsEnding, AStartWaitsForAnotherKindsEndWithinItsBound) {
  struct Case {
    const char* what;
    int ending_answers;
    std::chrono::milliseconds ending_wait;
    bool starts;
  };
  const Case cases[] = {
      {"an operation that never ends", -1, 300ms, false},
      {"an operation that ends while the start waits", 6, kWaitBound, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto operations = std::make_shared<RobotOperations>();
    const EndingHold teleoperation{.ending_answers = c.ending_answers};
    ASSERT_TRUE(operations->begin("arm", RobotOperation::Teleoperation, "teleop arm", teleoperation, 0ms));
    // On a thread of its own: a start that never gives up fails the bound below, not the suite.
    auto result = shared_promise<std::pair<std::optional<std::string>, std::chrono::milliseconds>>();
    auto answered = result->get_future();
    std::thread([operations, result, wait = c.ending_wait] {
      const auto from = std::chrono::steady_clock::now();
      auto begun = operations->begin("arm", RobotOperation::Recording, "record arm", [] { return RobotHold::Running; },
                                     wait);
      const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - from);
      result->set_value({begun ? std::nullopt : std::optional(begun.error()), took});
    }).detach();
    auto outcome = get_within(answered, c.ending_wait + kWaitBound, "the recording's start beside " + std::string(c.what));
    ASSERT_TRUE(outcome);
    const auto& [refused, took] = *outcome;
    if (c.starts) {
      EXPECT_FALSE(refused) << *refused;
      // The recording now holds the robot: the teleoperation's record went with its end.
      auto after = operations->begin("arm", RobotOperation::Calibration, "calibration", [] { return RobotHold::Running; }, 0ms);
      ASSERT_FALSE(after);
      EXPECT_EQ(after.error(), robot_operation_refusal(RobotOperation::Calibration, "arm", RobotOperation::Recording));
    } else {
      ASSERT_TRUE(refused) << "the start went on beside the operation still ending";
      EXPECT_EQ(*refused, robot_operation_refusal(RobotOperation::Recording, "arm", RobotOperation::Teleoperation));
      EXPECT_GE(took, c.ending_wait) << "the start gave up before its bound";
    }
  }
}

// An operation that opens leader-arm ports on this machine holds them against every other
// robot, whichever names them and however; other ports and kinds without local ports are free.
TEST_F(OneOperationPerRobot, LeaderPortsInUseRefuseAnotherRobotsStart) {
  // A by-id link and the device it names are one port.
  const auto devices = uv_.dir() / "devices";
  std::filesystem::create_directories(devices / "by-id");
  const std::string device = (devices / "ttyFAKE0").string();
  const std::string link = (devices / "by-id" / "usb-leader-left").string();
  {
    std::ofstream(device).put('\n');
  }
  std::filesystem::create_symlink(device, link);

  const Ports leaders{"/dev/ttyACM0", "/dev/ttyACM1"};
  struct Case {
    const char* what;
    const Operation& holder;
    Ports held;
    const Operation& starter;
    Ports asked;
    std::string refused_port;  // empty: the start goes ahead
  };
  const Case cases[] = {
      {"a teleoperation's leader ports block a calibration", kTeleoperation, leaders, kCalibration, leaders,
       "/dev/ttyACM0"},
      {"a recording's leader ports block a teleoperation", kRecording, leaders, kTeleoperation, leaders, "/dev/ttyACM0"},
      {"one shared port is enough", kCalibration, leaders, kRecording, {"/dev/ttyUSB7", "/dev/ttyACM1"},
       "/dev/ttyACM1"},
      {"a calibration's ports block another robot's calibration", kCalibration, leaders, kCalibration, leaders,
       "/dev/ttyACM0"},
      {"a link and its device are one port", kTeleoperation, {link, "/dev/ttyACM1"}, kCalibration,
       {device, "/dev/ttyUSB1"}, device},
      {"other ports are free", kTeleoperation, leaders, kCalibration, {"/dev/ttyUSB0", "/dev/ttyUSB1"}, ""},
      {"a replay opens no local port", kReplay, leaders, kCalibration, leaders, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Running held = start(c.holder, "arm", c.held);
    if (c.refused_port.empty()) {
      Running other = start(c.starter, "bot", c.asked);
      expect_untouched(held, c.what);
      expect_untouched(other, c.what);
      end(other);
    } else {
      const std::size_t runs = uv_.runs().size();
      const std::size_t rows = row_count();
      auto reply = begin(c.starter, "bot", nullptr, c.asked);
      auto answered = answer(reply, c.what);
      ASSERT_FALSE(answered) << c.what << ": the start went ahead";
      EXPECT_EQ(answered.error(), port_refusal(c.starter, c.refused_port, "arm", c.holder));
      EXPECT_EQ(uv_.runs().size(), runs) << c.what << ": a program was spawned";
      EXPECT_EQ(row_count(), rows) << c.what << ": a command-log row was added";
      if (c.starter.stop) { EXPECT_FALSE(registry_of(c.starter)->busy("bot")) << c.what; }
      expect_untouched(held, c.what);
    }
    end(held);
  }
}

// A stopped recording still saving holds its ports: another robot's calibration on them
// starts once its program has gone, not beside it.
TEST_F(OneOperationPerRobot, AStartOnPortsOfAnOperationStillEndingWaitsForItsEnd) {
  // The stopped program saves for 3 s before it ends, well within the finalisation limit.
  uv_.set_program_for("lerobot-record", {.tick_line = "working", .escape_delay_ticks = 60});
  record_->timings.record_finalize_limit = 20000ms;
  Running recording = start(kRecording, "arm");
  ASSERT_TRUE(recording.run.program_pid);
  auto stopped = invoke("stop_remote_record", R"({"nickname":"arm"})");
  ASSERT_TRUE(stopped) << stopped.error();
  ASSERT_TRUE(record_->busy("arm")) << "the recording ended before the test could start beside its end";
  Running calibration = start(kCalibration, "bot");
  ASSERT_TRUE(calibration.run.program_pid);
  EXPECT_FALSE(process_running(*recording.run.program_pid))
      << "the calibration started while the stopped recording still held its ports";
  expect_untouched(calibration, "the calibration after the recording's end");
  end(calibration);
}

// A stopped recording whose save takes many seconds holds its robot for every other kind until
// it has saved: a teleoperation asked for meanwhile waits for the save, then starts.
TEST_F(OneOperationPerRobot, AnotherKindWaitsOutALongSaveAndThenStarts) {
  const auto order = uv_.dir() / "order";
  const auto release = uv_.dir() / "release";
  // The save begins with the stop and goes on until the test lets it go, and 12 s more.
  uv_.set_program_for("lerobot-record", {.tick_line = "working",
                                         .escape_delay_ticks = 240,
                                         .ending_lines = append_line_to(order, "recording saving") + wait_for_file(release),
                                         .saved_lines = append_line_to(order, "recording saved")});
  uv_.set_program_for("lerobot-teleoperate",
                      {.tick_line = "working", .start_lines = append_line_to(order, "teleoperation started")});
  record_->timings.record_finalize_limit = 120s;
  Running recording = start(kRecording, "arm");
  auto stopped = invoke("stop_remote_record", R"({"nickname":"arm"})");
  ASSERT_TRUE(stopped) << stopped.error();
  ASSERT_TRUE(wait_until([&] { return read_lines(order) == std::vector<std::string>{"recording saving"}; }, kWaitBound,
                         "the stopped recording's save"));

  // Asked while the recording provably saves, with longer to go than a start that gave up
  // after a few seconds would wait.
  write_file(release, "");
  auto teleoperation = begin(kTeleoperation, "arm");
  auto answered = get_within(teleoperation, 120s, "the teleoperation's start beside the saving recording");
  ASSERT_TRUE(answered);
  ASSERT_TRUE(*answered) << answered->error();
  EXPECT_TRUE(wait_until([&] { return read_lines(order).size() >= 3; }, kWaitBound, "the teleoperation's program"));
  EXPECT_EQ(read_lines(order),
            (std::vector<std::string>{"recording saving", "recording saved", "teleoperation started"}));
  (void)invoke("stop_remote_teleop", R"({"nickname":"arm"})");
}

// Two robots starting on the same ports at the same moment give one child, whichever wins.
TEST_F(OneOperationPerRobot, TwoRobotsStartingOnOnePortAtOnceGiveOneChild) {
  for (int attempt = 0; attempt < 4; ++attempt) {
    const std::string what = "attempt " + std::to_string(attempt);
    const std::size_t runs = uv_.runs().size();
    std::latch together(2);
    auto teleoperation = begin(kTeleoperation, "arm", &together);
    auto calibration = begin(kCalibration, "bot", &together);
    CommandResult a = answer(teleoperation, what);
    bool calibration_won = false;
    if (!a) {
      calibration_won = true;
      EXPECT_EQ(a.error(), port_refusal(kTeleoperation, kArmPorts.left, "bot", kCalibration)) << what;
      EXPECT_TRUE(uv_.wait_for_runs(runs + 1, 30s)) << what << ": no program";
      auto all = uv_.runs();
      if (all.size() > runs && all.back().program_pid) ::kill(*all.back().program_pid, SIGKILL);
    }
    CommandResult b = answer(calibration, what);
    if (!calibration_won) {
      ASSERT_FALSE(b) << what << ": both started";
      EXPECT_EQ(b.error(), port_refusal(kCalibration, kArmPorts.left, "arm", kTeleoperation)) << what;
      EXPECT_TRUE(uv_.wait_for_runs(runs + 1, 30s)) << what << ": no program";
      (void)invoke("stop_remote_teleop", R"({"nickname":"arm"})");
      EXPECT_TRUE(eventually([&] { return !teleop_->busy("arm"); }, 30s)) << what << ": the teleoperation's end";
    }
    EXPECT_EQ(uv_.runs().size(), runs + 1) << what << ": children";
  }
}

// A page loaded while a teleoperator calibration runs asks the core whether it does: yes for
// any spelling of the robot's nickname from the start to the reply, no for other robots, for
// sessions, and for a start the core refused.
TEST_F(OneOperationPerRobot, ARunningCalibrationIsReportedUntilItsReply) {
  auto calibrating = [&](const std::string& nickname) {
    auto reply = invoke("is_teleoperator_calibration_running", to_json_text(Json{{"nickname", nickname}}).c_str());
    EXPECT_TRUE(reply) << nickname << ": " << reply.error();
    return reply && *reply == Json(true);
  };
  Running session = start(kTeleoperation, "bench", kOtherPorts);
  EXPECT_FALSE(calibrating("arm"));
  Running running = start(kCalibration, "arm");

  // Refused: a second calibration of the robot, and another robot's on the same ports.
  for (const std::string nickname : {"arm", "rig"}) {
    auto reply = begin(kCalibration, nickname);
    EXPECT_FALSE(answer(reply, "a refused calibration of " + nickname)) << nickname;
  }
  const std::pair<std::string, bool> cases[] = {
      {"arm", true}, {"  @@arm\t", true}, {"@arm", true}, {"rig", false},
      {"bench", false}, {"arm2", false}, {"", false}, {"@", false},
  };
  for (const auto& [nickname, expected] : cases) EXPECT_EQ(calibrating(nickname), expected) << "\"" << nickname << "\"";

  end(running);
  EXPECT_FALSE(calibrating("arm")) << "after the calibration's reply";
  end(session);
}

// A page loaded while a session runs asks the core which one holds its robot: the session's
// kind as the page names it, for any spelling of the nickname, while it runs and while it is
// stopped and still ending (a recording saving); nothing for other robots, for a calibration
// (read on its own) or once the session has gone.
TEST_F(OneOperationPerRobot, TheSessionHoldingARobotIsReadAsItsKind) {
  // Deaf to every stop: a stopped session stays ending until the test ends its program.
  uv_.set_program({.tick_line = "working", .honour_escape = false, .honour_interrupt = false,
                   .ignore_terminate = true});
  for (auto* registry : std::initializer_list<SessionRegistry*>{teleop_.get(), record_.get(), replay_.get(),
                                                                 rollout_.get(), inference_.get()}) {
    registry->timings.record_finalize_limit = 60s;
    registry->timings.rollout_finalize_limit = 60s;
    registry->timings.replay_grace = 60s;
    registry->timings.reap_limit = 60s;
  }
  auto operation = [&](const std::string& nickname) {
    auto reply = invoke("get_remote_robot_operation", to_json_text(Json{{"nickname", nickname}}).c_str());
    EXPECT_TRUE(reply) << "\"" << nickname << "\": " << reply.error();
    return reply ? *reply : Json();
  };
  struct Case {
    const Operation& operation;
    const char* started_as;
    const char* kind;  // the page's name of it
  };
  const Case cases[] = {
      {kTeleoperation, "arm", "teleop"},   {kRecording, "@arm", "recording"}, {kReplay, " arm", "replay"},
      {kRollout, "@@arm ", "rollout"},     {kInference, "arm", "inference"},
  };
  const char* const spellings[] = {"arm", "@arm", "  @@arm\t"};
  const char* const others[] = {"arm2", "bench", "", "@", "  "};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.operation.kind);
    for (const char* spelling : spellings) EXPECT_EQ(operation(spelling), Json(nullptr)) << "before: " << spelling;
    Running running = start(c.operation, c.started_as);
    for (const char* spelling : spellings) EXPECT_EQ(operation(spelling), Json(c.kind)) << "running: " << spelling;
    for (const char* other : others) EXPECT_EQ(operation(other), Json(nullptr)) << "\"" << other << "\"";

    auto stopped = invoke(c.operation.stop, to_json_text(Json{{"nickname", c.started_as}}).c_str());
    ASSERT_TRUE(stopped) << stopped.error();
    ASSERT_EQ(registry_of(c.operation)->claim("arm"), SessionRegistry::Claim::Ending)
        << "the stopped session is not ending";
    for (const char* spelling : spellings) EXPECT_EQ(operation(spelling), Json(c.kind)) << "ending: " << spelling;

    ASSERT_TRUE(running.run.program_pid);
    ::kill(*running.run.program_pid, SIGKILL);
    EXPECT_TRUE(wait_until([&] { return operation("arm") == Json(nullptr); }, kWaitBound,
                           std::string("the read of the ended ") + c.operation.kind));
  }

  // A calibration is no session: the page has its own read for it.
  Running calibration = start(kCalibration, "arm");
  EXPECT_EQ(operation("arm"), Json(nullptr));
  end(calibration);
}

// A nickname that names no robot is refused by every kind as a blank one is, and starts
// nothing: "@" must not become the robot "".
TEST_F(OneOperationPerRobot, ANicknameWithAnEmptyKeyIsRefusedAsABlankOne) {
  const char* const empty_keys[] = {"@", "@@", "@ @", "\u00a0@\u3000@\t"};
  for (const Operation& op : kOperations) {
    SCOPED_TRACE(op.kind);
    auto blank_reply = begin(op, "   ");
    auto blank = answer(blank_reply, std::string(op.start) + " of a blank nickname");
    ASSERT_FALSE(blank) << "a blank nickname started " << op.kind;
    for (const char* nickname : empty_keys) {
      auto reply = begin(op, nickname);
      auto answered = answer(reply, std::string(op.start) + " of \"" + nickname + "\"");
      ASSERT_FALSE(answered) << "\"" << nickname << "\" started " << op.kind;
      EXPECT_EQ(answered.error(), blank.error()) << "\"" << nickname << "\"";
    }
  }
  EXPECT_TRUE(uv_.runs().empty()) << running_processes_of(uv_.runs());
  EXPECT_EQ(row_count(), 0u);
}

// Two robot entries naming one host drive one robot: an operation on it refuses another
// robot's start there, of any kind, naming what holds it; however the address is written.
// Other hosts are free.
TEST_F(OneOperationPerRobot, OneRobotAddressRunsOneProgramWhateverTheNickname) {
  struct Case {
    const char* what;
    const Operation& first;
    const char* first_address;
    const Operation& second;
    const char* second_address;
    bool refused;
  };
  const Case cases[] = {
      {"a rollout beside a teleoperation", kTeleoperation, "10.0.0.7", kRollout, " 10.0.0.7 ", true},
      {"a second replay under another nickname", kReplay, "10.0.0.7", kReplay, "::ffff:10.0.0.7", true},
      {"a recording beside inference, the name in other case", kInference, "Robot.Local", kRecording,
       "robot.local.", true},
      {"a teleoperation beside a recording", kRecording, "10.0.0.7", kTeleoperation, "10.0.7", true},
      {"another host", kTeleoperation, "10.0.0.7", kRecording, "10.0.0.70", false},
      {"another name", kRollout, "robot.local", kInference, "robot2.local", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Running held = start(c.first, "arm", kArmPorts, c.first_address);
    if (!c.refused) {
      Running other = start(c.second, "bot", kOtherPorts, c.second_address);
      expect_untouched(held, c.what);
      expect_untouched(other, c.what);
      end(other);
    } else {
      const std::size_t runs = uv_.runs().size();
      const std::size_t rows = row_count();
      auto reply = begin(c.second, "bot", nullptr, kOtherPorts, c.second_address);
      auto answered = answer(reply, c.what);
      ASSERT_FALSE(answered) << c.what << ": the start went ahead";
      EXPECT_EQ(answered.error(),
                address_refusal(c.second, trim_unicode_whitespace(c.second_address), "arm", c.first));
      EXPECT_EQ(uv_.runs().size(), runs) << c.what << ": a program was spawned";
      EXPECT_EQ(row_count(), rows) << c.what << ": a command-log row was added";
      EXPECT_FALSE(registry_of(c.second)->busy("bot")) << c.what;
      expect_untouched(held, c.what);
    }
    end(held);
  }
}

}  // namespace
}  // namespace studio
