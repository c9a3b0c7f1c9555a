/*
 * Holds keys and runs programs for several robots, then checks what happens when a window's page
 * goes away: held keys are let go while the sessions run on, and the window's own Stop ends them
 * all. Commands go through invoke to programs of a fake uv, and the results are read back from
 * key-state files, processes, command-log rows, operation events and window.log. A test first
 * waits until the fake has recorded its runs, because the key file's path is known only from a
 * run's arguments. One test begins runs directly, with no program, and checks just how they are
 * named.
 */
#include <functional>

#include <fmt/ranges.h>

#include "core/shell.hpp"
#include "modules/control/controllers/configuration/configuration_commands.hpp"
#include "modules/control/services/session/robot_runs.hpp"
#include "modules/control/controllers/page_lost/page_lost.hpp"
#include "remote_control/session_fixture.hpp"
#include "support/robot_operation_events.hpp"

namespace studio {
namespace {

namespace fs = std::filesystem;
using namespace test_support;

// Takes the key file's path from the arguments the program really got, so a test reads the same
// file as the program. It cuts after the first equals sign, so a path that holds another one stays
// whole: ...input_state_path=/t/a=b gives /t/a=b.
std::string key_state_arg(const FakeUvRun& run) {
  for (const auto& a : run.args)
    if (a.starts_with("--teleop_keyboard.input_state_path=")) return a.substr(a.find('=') + 1);
  // Empty means that no argument had the prefix. Nothing fails here, so it shows only in the
  // caller's own checks.
  return {};
}

class PageLost : public SessionFixture {
 protected:
  void SetUp() override {
    // The base comes first: app_ is used right after it, and the configuration commands are added
    // to what the session fixture has set up.
    SessionFixture::SetUp();
    register_configuration_commands(app_.commands());
  }
};

// The page held keys for a teleoperation and a recording while a replay played: once it is
// gone no key is held, and every program goes on as it was.
TEST_F(PageLost, EmptiesEveryKeyStateAndLeavesEverySessionRunning) {
  uv_.set_program({.tick_line = "Teleop loop time: 33.1ms"});
  struct Start {
    const char* command;
    const char* args;
    const char* program;
    const char* nickname;
  };
  // Each robot has a nickname and an address of its own, and the two with leader arms have their
  // own ports, so all three can run side by side.
  const Start starts[] = {
      {"start_remote_teleop", R"({"config":{"nickname":"Arm 1","remote_ip":"10.0.0.2","left_arm_port":"/dev/a",
        "right_arm_port":"/dev/b","keyboard":"kbd","fps":30,"display_data":false}})",
       "lerobot-teleoperate", "Arm 1"},
      {"start_remote_record", R"({"config":{"robot_id":"r-2","nickname":"Arm 2","remote_ip":"10.0.0.3",
        "left_arm_port":"/dev/c","right_arm_port":"/dev/d","keyboard":"kbd","repo_id":"me/cubes","num_episodes":2,
        "episode_time_s":60,"reset_time_s":2,"single_task":"pick"}})",
       "lerobot-record", "Arm 2"},
      {"start_remote_replay", R"({"config":{"nickname":"Arm 3","remote_ip":"10.0.0.4","repo_id":"me/demo",
        "episode":1,"fps":30}})",
       "lerobot-replay", "Arm 3"},
  };
  for (const auto& s : starts) {
    auto reply = invoke(s.command, s.args);
    ASSERT_TRUE(reply) << s.command << ": " << reply.error();
  }
  ASSERT_TRUE(uv_.wait_for_runs(3, 30s));
  // Kept in a local because run_of gives pointers into this list. Looking runs up by program name
  // makes the order in which the programs came up irrelevant.
  const auto runs = uv_.runs();
  const FakeUvRun* teleop_run = run_of(runs, "lerobot-teleoperate");
  const FakeUvRun* record_run = run_of(runs, "lerobot-record");
  ASSERT_TRUE(teleop_run && record_run);
  const fs::path teleop_keys = key_state_arg(*teleop_run);
  const fs::path record_keys = key_state_arg(*record_run);
  for (const char* nickname : {"Arm 1", "Arm 2"})
    ASSERT_TRUE(invoke("set_remote_teleop_keys", (std::string(R"({"nickname":")") + nickname +
                                                   R"(","keys":["w","shift"]})").c_str()));
  // The files must hold keys before the page is lost. A recording's file starts out as [], so
  // without this check the later comparison with [] could pass with nothing released.
  ASSERT_EQ(read_file(teleop_keys), R"(["w","shift"])");
  ASSERT_EQ(read_file(record_keys), R"(["w","shift"])");

  release_keys_of_lost_page(app_, WindowEvent{"main", WindowEventKind::PageLost, "crashed"});

  // Read with no wait: the files have to be empty by the time the call above returns, not at some
  // later look of a monitor.
  EXPECT_EQ(read_file(teleop_keys), "[]");
  EXPECT_EQ(read_file(record_keys), "[]");
  struct Running {
    RemoteSessionRegistry* registry;
    const char* nickname;
    const char* shutdown_event;
  };
  const Running running[] = {{teleop_.get(), "Arm 1", "teleop-process-shutdown"},
                             {record_.get(), "Arm 2", "record-process-shutdown"},
                             {replay_.get(), "Arm 3", "replay-process-shutdown"}};
  std::this_thread::sleep_for(400ms);  // two monitor looks, had anything been stopped
  // A session counts as going on when its registry entry, its live process and its open log row
  // agree and no shutdown event was sent. One sign alone could lag behind the others.
  for (const auto& r : running) {
    auto session = entry(*r.registry, r.nickname);
    ASSERT_TRUE(session) << r.nickname << " is still registered";
    EXPECT_TRUE(process_running(static_cast<pid_t>(session->child->pid()))) << r.nickname;
    ASSERT_TRUE(session->command_log_id);
    EXPECT_EQ(row_status(*session->command_log_id), "running") << r.nickname;
    EXPECT_TRUE(payloads(r.shutdown_event).empty()) << r.shutdown_event;
  }
  // Emptied, not removed: the program still reads this file, and its removal belongs to the
  // session's end.
  EXPECT_TRUE(fs::exists(teleop_keys));
  // This notice opens a recording's stop, so its absence shows that letting go of the keys did not
  // ask the program to save and quit.
  EXPECT_FALSE(saw_text("record-log", "[Arm 2] Stopping recording and finalizing captured data..."));

  // The program's log names the window, the reason and what was released.
  auto log = read_lines(data() / "logs" / "window.log");
  ASSERT_EQ(log.size(), 1u);
  // The two files are the teleoperation's and the recording's; the replay adds none, and no manual
  // drive was started, hence 0 bridges. The reason in brackets is the text given with the event.
  EXPECT_NE(log[0].find("[window] The page of window main was lost (crashed); every held key was released: "
                        "0 manual drive bridge(s), 2 key-state file(s)"),
            std::string::npos)
      << log[0];
}

// What the window names while its page is away: a run with no stop is named as running to its
// end, so its Stop does not seem to stop it.
TEST_F(PageLost, ARunWithNoStopIsNamedAsRunningToItsEnd) {
  struct Case {
    std::string_view kind;
    const char* name;
  };
  const Case cases[] = {
      {RunKind::kKioskHost, "robot host (tandrell)"},
      {RunKind::kTorqueRelease, "torque release (tandrell) (runs to its end; it has no stop)"},
      {RunKind::kCalibration, "calibration (tandrell)"},
  };
  std::vector<std::shared_ptr<RobotRun>> runs;
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    runs.push_back(robot_runs(app_)->begin(app_, "tandrell", c.kind));
    expected.push_back(c.name);
  }
  // Compared as a whole list, so the order in which the runs were begun counts too.
  EXPECT_EQ(running_operation_names(app_), expected);
  // No program stands behind these runs whose exit could end them, so the test ends each one
  // itself.
  for (const auto& run : runs) run->end(RunEnd{});
}

// The window's own Stop while its page is away: every session of every robot ends through its
// own stop (the recording saves), a calibration too, and what ran was named first.
TEST_F(PageLost, TheWindowsStopEndsEverySessionThroughItsOwnStop) {
  // The escape line is printed only when the program is asked to quit by the escape key. Finding
  // it in the log later proves that the recording was not simply killed.
  uv_.set_program({.stdout_lines = {"Recording episode 0"}, .tick_line = "tick", .escape_lines = {"Saving dataset"}});
  struct Start {
    const char* command;
    const char* args;
    RemoteSessionRegistry* registry;
    const char* nickname;
    // The kind as the operation events carry it, which differs from the displayed name: teleop
    // here, teleoperation (Arm 1) in the list of running operations.
    const char* kind;
  };
  const Start starts[] = {
      {"start_remote_teleop", R"({"config":{"nickname":"Arm 1","remote_ip":"10.0.0.2","left_arm_port":"/dev/a",
        "right_arm_port":"/dev/b","keyboard":"kbd","fps":30,"display_data":false}})",
       teleop_.get(), "Arm 1", "teleop"},
      {"start_remote_record", R"({"config":{"robot_id":"r-2","nickname":"Arm 2","remote_ip":"10.0.0.3",
        "left_arm_port":"/dev/c","right_arm_port":"/dev/d","keyboard":"kbd","repo_id":"me/cubes","num_episodes":2,
        "episode_time_s":60,"reset_time_s":2,"single_task":"pick"}})",
       record_.get(), "Arm 2", "recording"},
      {"start_remote_replay", R"({"config":{"nickname":"Arm 3","remote_ip":"10.0.0.4","repo_id":"me/demo",
        "episode":1,"fps":30}})",
       replay_.get(), "Arm 3", "replay"},
  };
  for (const auto& s : starts) {
    auto reply = invoke(s.command, s.args);
    ASSERT_TRUE(reply) << s.command << ": " << reply.error();
  }
  ASSERT_TRUE(uv_.wait_for_runs(3, 30s));
  // A calibration's command answers only once its run is over.
  auto calibration = std::async(std::launch::async, [&] {
    return invoke("remote_auto_calibrate", R"({"config":{"nickname":"Arm 4","robot_type":"tandrell","full_reset":true}})");
  });
  // However the test ends, the command is not left waiting on a run nobody stops.
  struct StopsTheCalibration {
    // Declared after the future, so it is destroyed before it. A future from std::async blocks in
    // its destructor until its task is over, and the task is over only when the calibration ends;
    // in the other order a failed assertion would hang the test.
    std::function<void()> stop;
    ~StopsTheCalibration() { stop(); }
  } stops_the_calibration{[&] {
    // valid() has to come first, as waiting on a future already emptied by get() is undefined.
    // After a full pass get() has run, so no stop is sent.
    if (calibration.valid() && calibration.wait_for(0s) != std::future_status::ready)
      (void)invoke("stop_calibration", R"({"nickname":"Arm 4"})");
  }};
  ASSERT_TRUE(uv_.wait_for_runs(4, 30s)) << "the calibration's program";
  // The last run is the calibration's because the other three were waited for before it was
  // started.
  const FakeUvRun calibration_run = uv_.runs().back();
  std::vector<pid_t> children;
  for (const auto& s : starts) {
    // Process ids are collected before the stop, while the sessions can still be found in their
    // registries.
    auto session = entry(*s.registry, s.nickname);
    ASSERT_TRUE(session) << s.nickname;
    children.push_back(static_cast<pid_t>(session->child->pid()));
  }
  children.push_back(calibration_run.uv_pid);
  const std::vector<std::string> names = {"teleoperation (Arm 1)", "recording (Arm 2)", "replay (Arm 3)",
                                          "calibration (Arm 4)"};
  // The Stop must not come before the calibration is listed, or it could be missing from both the
  // stop and the log line.
  ASSERT_TRUE(eventually([&] { return running_operation_names(app_) == names; }, 30s))
      << fmt::format("running: {}", fmt::join(running_operation_names(app_), ", "));

  stop_every_robot_operation(app_, WindowEvent{"main", WindowEventKind::StopPressed});

  struct Ended {
    const char* nickname;
    const char* kind;
  };
  std::vector<Ended> ended;
  for (const auto& s : starts) ended.push_back({s.nickname, s.kind});
  ended.push_back({"Arm 4", "calibration"});
  for (const auto& s : ended) {
    SCOPED_TRACE(s.nickname);
    ASSERT_TRUE(wait_for_operation_phase(shell_, s.nickname, s.kind, "ended"));
    auto end = only_end(shell_, s.nickname, s.kind);
    ASSERT_TRUE(end);
    EXPECT_EQ(end->at("how"), "stopped");
    // The end alone tells the outcome; the stopping phase before it shows that the operation went
    // through its own stop on the way.
    const auto phases = operation_phases(shell_, s.nickname, s.kind);
    EXPECT_NE(std::find(phases.begin(), phases.end(), "stopping"), phases.end()) << "ended without its stop";
  }
  // The recording was asked to save, as its Stop asks it.
  EXPECT_TRUE(saw_text("record-log", "[Arm 2] Saving dataset"));
  EXPECT_TRUE(saw_text("record-log", "[Arm 2] Recording stopped and captured data is saved."));
  // A bounded wait first, since get() would block without limit if the calibration never answered.
  ASSERT_EQ(calibration.wait_for(30s), std::future_status::ready) << "the calibration's answer";
  auto calibrated = calibration.get();
  ASSERT_FALSE(calibrated);
  EXPECT_EQ(calibrated.error(), "Calibration stopped.");
  for (pid_t child : children) EXPECT_TRUE(eventually([&] { return !process_running(child); }, 30s)) << child;
  EXPECT_TRUE(running_operation_names(app_).empty());
  auto log = read_lines(data() / "logs" / "window.log");
  ASSERT_FALSE(log.empty());
  EXPECT_NE(log.back().find("[window] The Stop of window main was pressed while its page was away; stopping: "
                            "teleoperation (Arm 1), recording (Arm 2), replay (Arm 3), calibration (Arm 4)"),
            std::string::npos)
      << log.back();
}

}  // namespace
}  // namespace studio
