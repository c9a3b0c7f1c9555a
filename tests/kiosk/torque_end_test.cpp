// A torque release whose utility ends by itself: what the utility left running (a helper in a
// session of its own that shrugs off TERM, its output on /dev/null so no pipe leads to it) is
// stopped before the release answers; nothing goes on touching the arms after it.
#include <signal.h>

#include <gtest/gtest.h>

#include "support/bounded_wait.hpp"
#include "support/fake_uv.hpp"
#include "support/live_session.hpp"
#include "support/support.hpp"

namespace studio {
namespace {

namespace fs = std::filesystem;
using namespace test_support;
using namespace std::chrono_literals;

TEST(TorqueRelease, AUtilityThatEndsLeavesNothingRunningOnceTheReleaseAnswers) {
  TempDir root;
  const fs::path data = root.path() / "data";
  const fs::path project = root.path() / "project";
  fs::create_directories(project / "modules" / "lerobot-halvex" / ".venv" / "bin");
  const fs::path helper = root.path() / "helper.pid";
  FakeUv uv(data / "bin");
  // The utility waits for its helper to be up, then ends with success.
  FakeProgram utility{.stdout_lines = {"Untorqued both arms."}, .run_ticks = 0};
  utility.start_lines = "setsid sh -c \"trap '' TERM; echo \\$\\$ > '" + helper.string() + ".part'; mv '" +
                        helper.string() + ".part' '" + helper.string() +
                        "'; exec sleep 1000\" </dev/null >/dev/null 2>&1 &\n" + wait_for_file(helper);
  uv.set_program_for("-m", utility);

  LiveSession session({"--kiosk", "--data-dir", data.string()},
                      {{"HOME", (root.path() / "home").string()},
                       {"PATH", "/usr/local/bin:/usr/bin:/bin"},
                       {"TANDRELL_PROJECT_ROOT", project.string()}});
  ASSERT_TRUE(session.started());
  session.send(R"(untorque_kiosk_robot_arms {"nickname":"r1"})");
  ASSERT_TRUE(wait_until([&] { return session.answers().find('\n') != std::string::npos; }, 120s,
                         "the release's answer"))
      << session.log();
  EXPECT_EQ(session.answers(), "ok \"Untorqued both arms.\"\n");
  ASSERT_TRUE(uv.wait_for_runs(1, kWaitBound)) << "the utility's run";
  const std::string pid = read_file(helper);
  ASSERT_FALSE(pid.empty()) << "the helper's pid";
  const auto helper_pid = static_cast<pid_t>(std::stol(pid));
  EXPECT_FALSE(process_running(helper_pid)) << "the utility's helper " << helper_pid << " outlived the release";
  if (process_running(helper_pid)) ::kill(helper_pid, SIGKILL);
  session.close_input();
  EXPECT_TRUE(session.wait_for_exit(kWaitBound)) << "the tool's end\n" << session.log();
  for (pid_t left : processes_mentioning(root.path().string())) ::kill(left, SIGKILL);
}

}  // namespace
}  // namespace studio
