// A calibration run answers once its program has ended, and nothing the program started
// outlives the answer: not a helper in a session of its own that holds the output open, nor
// one that let go of it, even when both shrug off TERM.
#include "modules/control/controllers/configuration/configuration_commands.hpp"
#include "remote_control/session_fixture.hpp"

namespace studio {
namespace {

namespace fs = std::filesystem;
using namespace test_support;

class CalibrationTree : public SessionFixture {
 protected:
  void SetUp() override {
    SessionFixture::SetUp();
    register_configuration_commands(app_.commands());
  }
  fs::path helper_pid_file() const { return root_.path() / "helper.pid"; }

  // The library program of `entry_point`: ignores TERM, starts `setsid sleep 1000` and tells
  // its pid, then does `rest`.
  void write_program(const std::string& entry_point, const std::string& helper_output, const std::string& rest) {
    const std::string pid_file = helper_pid_file().string();
    write_script(uv_.dir() / ("program-" + entry_point + ".sh"),
                 "#!/bin/sh\ntrap '' TERM\n"
                 "echo $$ > '" + (uv_.dir() / "runs").string() + "'/\"$FAKE_UV_RUN.program\"\n"
                 "setsid sleep 1000 " + helper_output + " &\n"
                 "echo $! > '" + pid_file + ".part'\nmv '" + pid_file + ".part' '" + pid_file + "'\n" + rest);
  }
  pid_t wait_for_helper(const std::string& what) {
    EXPECT_TRUE(eventually([&] { return fs::exists(helper_pid_file()); }, 30s)) << what << ": no helper";
    return fs::exists(helper_pid_file()) ? static_cast<pid_t>(std::stol(read_file(helper_pid_file()))) : 0;
  }
  void expect_no_run_left(const std::string& what) {
    for (const auto& run : uv_.runs()) {
      EXPECT_FALSE(process_running(run.uv_pid)) << what << ": uv";
      if (run.program_pid) { EXPECT_FALSE(process_running(*run.program_pid)) << what << ": the program"; }
    }
  }
};

TEST_F(CalibrationTree, ARunAnswersWhenItsProgramEndsAndLeavesNothingRunning) {
  struct Case {
    const char* command;
    const char* entry_point;
    const char* config;
    const char* helper;
    const char* helper_output;
  };
  const Case cases[] = {
      {"remote_auto_calibrate", "tandrell-calibrate", R"({"nickname":"bot","robot_type":"tandrell","full_reset":false})",
       "a helper holding the output", ""},
      {"remote_auto_calibrate", "tandrell-calibrate", R"({"nickname":"bot","robot_type":"tandrell","full_reset":true})",
       "a helper that let go of the output", ">/dev/null 2>&1"},
      {"desktop_auto_calibrate_teleoperator", "tandrell-teleop-calibrate",
       R"({"nickname":"bot","teleop_type":"bi_tandrell_leader","left_arm_port":"/dev/a","right_arm_port":"/dev/b"})",
       "a helper holding the output", ""},
  };
  for (const auto& c : cases) {
    const std::string what = std::string(c.command) + " with " + c.helper;
    fs::remove(helper_pid_file());
    // More than a pipe holds: the program is still there while the studio reads the start.
    write_program(c.entry_point, c.helper_output, "head -c 300000 /dev/zero | tr '\\0' ' '\necho calibrated\nexit 0\n");
    const std::string args = std::string(R"({"config":)") + c.config + "}";
    auto reply = std::async(std::launch::async, [&] { return invoke(c.command, args.c_str()); });

    const pid_t helper = wait_for_helper(what);
    ASSERT_NE(helper, 0);
    if (reply.wait_for(30s) != std::future_status::ready) {
      ADD_FAILURE() << what << ": no reply within 30 s";
      ::kill(helper, SIGKILL);
    }
    auto answered = reply.get();
    EXPECT_TRUE(answered) << what << ": " << answered.error();
    // Gone by the time of the answer, not merely later.
    EXPECT_FALSE(process_running(helper)) << what << ": the helper outlived the run";
    expect_no_run_left(what);
    ::kill(helper, SIGKILL);
  }
}

// A quit does not wait for a calibration that never ends: its tree goes, the run answers and
// the application is gone within the stop's bound.
TEST_F(CalibrationTree, AQuitEndsARunningCalibrationAndItsWholeTree) {
  write_program("tandrell-teleop-calibrate", "", "while :; do sleep 0.05; done\n");
  auto shell = std::make_unique<HeadlessShell>(data());
  auto app = std::make_unique<Application>(*shell);
  app->states().manage(app_.state<DatabaseManager>());
  register_configuration_commands(app->commands());
  std::promise<CommandResult> reply;
  auto answered = reply.get_future();
  auto args = parse_json(R"({"config":{"nickname":"bot","teleop_type":"bi_tandrell_leader",
                                       "left_arm_port":"/dev/a","right_arm_port":"/dev/b"}})");
  ASSERT_TRUE(args);
  ASSERT_TRUE(dispatch_command(*app, "desktop_auto_calibrate_teleoperator", *args,
                               [&](CommandResult r) { reply.set_value(std::move(r)); }));
  const pid_t helper = wait_for_helper("the calibration");
  ASSERT_NE(helper, 0);
  ASSERT_TRUE(uv_.wait_for_runs(1, 30s)) << "the calibration's program";
  const FakeUvRun run = uv_.runs().at(0);

  auto quit = std::async(std::launch::async, [&] { app.reset(); });
  if (quit.wait_for(30s) != std::future_status::ready) {
    ADD_FAILURE() << "the quit did not end within 30 s";
    ::kill(*run.program_pid, SIGKILL);
    ::kill(helper, SIGKILL);
  }
  quit.get();
  EXPECT_EQ(answered.wait_for(0s), std::future_status::ready) << "the calibration never answered";
  EXPECT_FALSE(process_running(helper)) << "the helper outlived the quit";
  expect_no_run_left("the quit");
  ::kill(helper, SIGKILL);
}

}  // namespace
}  // namespace studio
