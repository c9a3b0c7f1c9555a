// A calibration moves the arms for as long as its program runs: its stop ends the program's
// whole tree (also what shrugs off TERM or left its group), is told as a stop everywhere a run's
// end is, and leaves the calibration files as they were before the run, not cut short.
#include "modules/control/controllers/configuration/configuration_commands.hpp"
#include "modules/control/services/configuration/calibration_files.hpp"
#include "remote_control/session_fixture.hpp"
#include "support/robot_operation_events.hpp"

namespace studio {
namespace {

namespace fs = std::filesystem;
using namespace test_support;

class CalibrationStopTest : public SessionFixture {
 protected:
  void SetUp() override {
    SessionFixture::SetUp();
    register_configuration_commands(app_.commands());
    // uv waits out a TERM for its program, as a runner does: the stop's grace is then the
    // program's own, not cut short by uv's end, so a TERM that came first shows.
    std::string uv = read_file(uv_.uv());
    uv.insert(uv.find('\n') + 1, "trap : TERM\n");
    write_script(uv_.uv(), uv);
  }
  fs::path helper_pid_file() const { return root_.path() / "helper.pid"; }
  // Where the program and its helper note the TERM they shrug off.
  fs::path term_file(const std::string& of) const { return root_.path() / (of + ".term"); }

  std::vector<std::string> row_statuses() const {
    std::vector<std::string> out;
    auto s = db_->prepare("SELECT \"status\" FROM \"command_log\"");
    while (s && s->step().value_or(false)) out.push_back(s->get<std::string>(0).value_or("?"));
    return out;
  }
};

fs::path robot_file(const std::string& type, const std::string& name) {
  return DirectoryService::get_robot_calibration_path(type, name).value();
}
fs::path leader_file(std::string_view id) { return CalibrationService::get_teleop_calibration_path(id).value(); }

TEST_F(CalibrationStopTest, AStopEndsTheWholeRunAndLeavesTheOldCalibration) {
  struct Case {
    const char* what;
    const char* command;
    const char* entry_point;
    const char* config;
    const char* stop_nickname;  // as another page may spell it
    const char* kind;
    std::function<fs::path()> kept;     // holds a calibration before the run
    std::function<fs::path()> made;     // none before the run
  };
  const Case cases[] = {
      {"the kiosk's calibration", "remote_auto_calibrate", "tandrell-calibrate",
       R"({"nickname":"bot","robot_type":"tandrell","full_reset":true})", " @bot", "calibration",
       [] { return robot_file("tandrell", "bot.json"); },
       [] { return robot_file("tandrell_follower", "bot_left.json"); }},
      {"the leader arms' calibration", "desktop_auto_calibrate_teleoperator", "tandrell-teleop-calibrate",
       R"({"nickname":"@bot","teleop_type":"bi_tandrell_leader","left_arm_port":"/dev/a","right_arm_port":"/dev/b"})",
       "bot", "teleoperator-calibration", [] { return leader_file(CalibrationService::kLeftLeaderId); },
       [] { return leader_file(CalibrationService::kRightLeaderId); }},
  };
  const std::string old_calibration = "{\n  \"shoulder\": {\n    \"id\": 1\n  }\n}";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(helper_pid_file());
    for (const char* of : {"program", "helper"}) fs::remove(term_file(of));
    const fs::path kept = c.kept(), made = c.made();
    fs::create_directories(kept.parent_path());
    write_file(kept, old_calibration);
    fs::remove(made);
    // Deaf to TERM (it only notes it), a helper in a session of its own that does the same,
    // both files cut short, then on for ever.
    const std::string pid_file = helper_pid_file().string();
    write_script(uv_.dir() / (std::string("program-") + c.entry_point + ".sh"),
                 "#!/bin/sh\ntrap 'echo term > \"" + term_file("program").string() + "\"' TERM\n"
                 "echo $$ > '" + (uv_.dir() / "runs").string() + "'/\"$FAKE_UV_RUN.program\"\n"
                 "mkdir -p '" + made.parent_path().string() + "'\n"
                 "printf '{\"shoul' > '" + kept.string() + "'\n"
                 "printf '{\"elb' > '" + made.string() + "'\n"
                 // The helper names itself once its trap is set: a TERM before that would end
                 // it unnoted.
                 "setsid sh -c 'trap \"echo term > \\\"" + term_file("helper").string() +
                     "\\\"\" TERM; echo $$ > \"" + pid_file + ".part\"; mv \"" + pid_file + ".part\" \"" +
                     pid_file + "\"; while :; do sleep 0.05; done' &\n"
                 "while :; do sleep 0.05; done\n");
    const std::string args = std::string(R"({"config":)") + c.config + "}";
    auto reply = std::async(std::launch::async, [&] { return invoke(c.command, args.c_str()); });
    ASSERT_TRUE(eventually([&] { return fs::exists(helper_pid_file()); }, 30s)) << "the program's helper";
    const pid_t helper = static_cast<pid_t>(std::stol(read_file(helper_pid_file())));

    const std::string stop_args = std::string(R"({"nickname":")") + c.stop_nickname + "\"}";
    auto stopped = invoke("stop_calibration", stop_args.c_str());
    EXPECT_TRUE(stopped) << stopped.error();
    if (reply.wait_for(30s) != std::future_status::ready) {
      ADD_FAILURE() << "no reply within 30 s of the stop";
      for (const auto& run : uv_.runs())
        if (run.program_pid) ::kill(*run.program_pid, SIGKILL);
      ::kill(helper, SIGKILL);
    }
    auto answered = reply.get();
    ASSERT_FALSE(answered);
    EXPECT_EQ(answered.error(), "Calibration stopped.");

    EXPECT_FALSE(process_running(helper)) << "the helper outlived the stop";
    // The tree stop: TERM to the program and to what left its session, KILL only after it.
    for (const char* of : {"program", "helper"})
      EXPECT_EQ(fs::exists(term_file(of)) ? read_file(term_file(of)) : "", "term\n") << "the TERM that reached the " << of;
    for (const auto& run : uv_.runs()) {
      EXPECT_FALSE(process_running(run.uv_pid)) << "uv";
      if (run.program_pid) { EXPECT_FALSE(process_running(*run.program_pid)) << "the program"; }
    }
    EXPECT_EQ(read_file(kept), old_calibration);
    EXPECT_FALSE(fs::exists(made)) << made;
    EXPECT_EQ(row_statuses().back(), "stopped");
    auto end = only_end(shell_, "bot", c.kind);
    ASSERT_TRUE(end);
    EXPECT_EQ(end->at("how"), "stopped");
    // The robot is free again: a second stop finds nothing to stop.
    EXPECT_FALSE(invoke("stop_calibration", stop_args.c_str()));
    ::kill(helper, SIGKILL);
  }
}

}  // namespace
}  // namespace studio
