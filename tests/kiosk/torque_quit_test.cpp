// A quit while the torque release runs its utility does not wait out the utility's limit: the
// utility's tree is stopped (TERM, then KILL), its helper in a session of its own included.
#include <signal.h>

#include "kiosk/kiosk_fixture.hpp"
#include "modules/control/services/kiosk_control/kiosk_torque_service.hpp"
#include "modules/control/services/session/remote_command_runtime.hpp"

namespace studio {
namespace {

namespace fs = std::filesystem;
using namespace test_support;

class TorqueQuit : public KioskFixture {};

TEST_F(TorqueQuit, AQuitStopsTheUtilityAndItsHelperWithinSeconds) {
  const fs::path helper = root_.path() / "helper.pid";
  // Silent and deaf to TERM, with a helper of the same kind in a session of its own whose
  // output goes to /dev/null.
  FakeProgram utility{.ignore_terminate = true, .ignore_broken_pipe = true};
  utility.start_lines = "setsid sh -c \"trap '' TERM; echo \\$\\$ > '" + helper.string() + ".part'; mv '" +
                        helper.string() + ".part' '" + helper.string() +
                        "'; exec sleep 1000\" </dev/null >/dev/null 2>&1 &\n";
  uv_.set_program_for("-m", utility);

  auto shell = std::make_shared<HeadlessShell>(data());
  auto app = std::make_unique<Application>(*shell);
  auto runtime = resolve_uv_runtime(*app);
  ASSERT_TRUE(runtime) << runtime.error();
  auto reply = shared_promise<std::expected<std::string, std::string>>();
  auto replied = reply->get_future();
  app->runtime().spawn([&app = *app, runtime = *runtime, reply] {
    reply->set_value(KioskTorqueService::run_command(app, "r1", runtime.uv_program, runtime.working_dir, runtime.env,
                                                     KioskTorqueService::build_command_args("r1")));
  });
  ASSERT_TRUE(uv_.wait_for_runs(1, kWaitBound)) << "the utility to start";
  ASSERT_TRUE(wait_until([&] { return !read_file(helper).empty(); }, kWaitBound, "the utility's helper"));
  const pid_t helper_pid = static_cast<pid_t>(std::stol(read_file(helper)));
  const auto run = uv_.runs().at(0);

  // The quit on a thread of its own that keeps the application for as long as it takes, so one
  // that waits out the utility's limit fails here instead of holding the test.
  auto quit_done = shared_promise<void>();
  auto quit = quit_done->get_future();
  std::thread([app = std::move(app), shell, quit_done]() mutable {
    app.reset();
    quit_done->set_value();
  }).detach();
  ASSERT_EQ(quit.wait_for(kWaitBound), std::future_status::ready) << "the quit waited for the utility";
  auto answer = get_within(replied, kWaitBound, "the release's answer");
  ASSERT_TRUE(answer);
  EXPECT_FALSE(*answer) << "the stopped utility counted as a release";
  for (auto [what, pid] : {std::pair{"uv", run.uv_pid}, std::pair{"utility", run.program_pid.value_or(0)},
                           std::pair{"helper", helper_pid}})
    EXPECT_FALSE(process_running(pid)) << what << " " << pid << " outlived the quit";
}

}  // namespace
}  // namespace studio
