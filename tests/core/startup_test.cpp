/*
 * Checks how the program chooses between kiosk and desktop mode and what start-up does with that
 * choice. decide_kiosk_mode is tested alone on a table; the StartupTest cases run the full
 * run_studio sequence on a headless shell. The assertions about windows and state run inside the
 * loop body, while the shell is live, and the captured output streams are examined after
 * run_studio returns.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "core/application.hpp"
#include "core/command_table.hpp"
#include "main/setup_hook.hpp"
#include "main/startup.hpp"
#include "modules/control/services/kiosk_control/kiosk_state.hpp"
#include "modules/control/services/remote_control/remote_session_registry.hpp"
#include "shell/headless/headless_shell.hpp"
#include "support/support.hpp"

namespace studio {
namespace {

using test_support::ScopedEnv;
using test_support::TempDir;

struct ModeCase {
  std::optional<std::string> env;
  std::vector<std::string> argv;
  bool kiosk;
};

// The variable and the flag are alternatives: either can turn kiosk mode on, and neither cancels
// the other, so "0" with --kiosk is still kiosk. The variable is compared without regard to case
// and surrounding white space, including the wide space U+3000, whereas the flag must match
// exactly.
TEST(ModeDecision, EnvironmentCanOnlySwitchKioskOn) {
  const ModeCase cases[] = {
      {" KiOsK ", {"studio"}, true},
      {"\u3000kiosk\t", {"studio"}, true},
      {"TRUE", {"studio"}, true},
      {"yes", {"studio"}, true},
      {"1", {"studio"}, true},
      {"0", {"studio", "--kiosk"}, true},
      {"desktop", {"studio", "--kiosk"}, true},
      {"", {"studio", "--kiosk"}, true},
      {std::nullopt, {"studio", "--kiosk"}, true},
      {std::nullopt, {"--kiosk"}, true},  // the program's own name counts too
      {std::nullopt, {"studio"}, false},
      {std::nullopt, {"studio", "--KIOSK"}, false},
      {std::nullopt, {"studio", "-kiosk"}, false},
      {std::nullopt, {"studio", "--kiosk=1"}, false},
      {"2", {"studio"}, false},
      {"kiosk mode", {"studio"}, false},
      {"\xff" "kiosk", {"studio"}, false},  // not valid text
  };
  for (const auto& c : cases)
    EXPECT_EQ(decide_kiosk_mode(c.env, c.argv), c.kiosk) << (c.env ? *c.env : "<unset>") << " / " << c.argv.back();
}

class StartupTest : public ::testing::Test {
 protected:
  // Runs the start-up sequence on a headless shell; `body` runs as the event loop.
  int start(bool kiosk, std::function<void(Application&, HeadlessShell&)> body) {
    std::vector<std::string> argv{"studio"};
    if (kiosk) argv.push_back("--kiosk");
    // body returns void, as the ASSERT macros require. A failed ASSERT therefore leaves only body,
    // and the loop still ends with 0 and lets run_studio finish.
    shell_.set_loop_body([&](Application& app) {
      body(app, shell_);
      return 0;
    });
    return run_studio(shell_, argv, {out_, err_});
  }

  // The declaration order is needed: env_home_ and shell_ take their paths from home_, so it must
  // be constructed first and destroyed last.
  TempDir home_;
  ScopedEnv env_home_{"HOME", home_.path().string()};
  ScopedEnv env_mode_{"TANDRELL_APP_MODE", std::nullopt};
  HeadlessShell shell_{home_.path() / "data"};
  std::ostringstream out_, err_;
};

TEST_F(StartupTest, KioskShapesTheWindowRefusesClosesAndRegistersState) {
  int status = start(true, [](Application& app, HeadlessShell& shell) {
    auto window = shell.headless_window("main");
    ASSERT_TRUE(window);
    // The whole list is compared, so the order of requests counts too, with the redirect script
    // coming last.
    EXPECT_EQ(window->requests(),
              (std::vector<std::string>{"fullscreen=true", "decorations=false", "resizable=false",
                                        "cursor_visible=false", std::string("eval=") + kKioskRedirectScript}));
    // In kiosk mode the request is refused and the window must still exist afterwards. The desktop
    // test expects the opposite on both points.
    EXPECT_FALSE(shell.request_close(app, "main"));
    EXPECT_TRUE(shell.headless_window("main"));
    ASSERT_TRUE(app.state<AppMode>());
    EXPECT_TRUE(app.state<AppMode>()->kiosk);
    EXPECT_TRUE(app.state<RemoteTeleopProcess>());
    EXPECT_TRUE(app.state<RemoteRecordProcess>());
    EXPECT_TRUE(app.state<RemoteReplayProcess>());
    EXPECT_TRUE(app.state<RemoteRolloutProcess>());
    EXPECT_TRUE(app.state<RemoteInferenceProcess>());
    EXPECT_TRUE(app.state<KioskHostProcess>());
    EXPECT_TRUE(app.state<KioskManualDriveProcess>());
    EXPECT_TRUE(app.state<KioskPairingState>());
  });
  EXPECT_EQ(status, 0);
  // The 20 characters are the complete first line with its line break: 15 for "kiosk_detected=", 4
  // for "true" and 1 for the break. The desktop line needs 21, as "false" is one longer.
  EXPECT_EQ(out_.str().substr(0, 20), "kiosk_detected=true\n");
  EXPECT_EQ(shell_.plugins(), (std::vector<std::string>{"dialog", "fs", "process", "opener", "shell", "updater"}));
}

TEST_F(StartupTest, DesktopShapesTheWindowAndLetsItClose) {
  start(false, [](Application& app, HeadlessShell& shell) {
    EXPECT_EQ(shell.headless_window("main")->requests(),
              (std::vector<std::string>{"fullscreen=false", "decorations=true", "resizable=true", "cursor_visible=true"}));
    EXPECT_FALSE(app.state<AppMode>()->kiosk);
    EXPECT_TRUE(shell.request_close(app, "main"));
    EXPECT_FALSE(shell.headless_window("main"));
  });
  EXPECT_EQ(out_.str().substr(0, 21), "kiosk_detected=false\n");
}

TEST_F(StartupTest, AStartWhoseDatabaseCannotOpenStillAnswersCommands) {
  // A plain file where the data directory should be: nothing can be created below it.
  test_support::write_file(home_.path() / "data", "not a directory");
  start(false, [](Application& app, HeadlessShell&) {
    std::optional<CommandResult> reply;
    // The callback writes to a local by reference, and reply is read straight after the dispatch.
    // That works only because get_app_mode answers before dispatch_command returns.
    ASSERT_TRUE(dispatch_command(app, "get_app_mode", Json::object(), [&](CommandResult r) { reply = r; }));
    ASSERT_TRUE(reply && reply->has_value());
    EXPECT_EQ(**reply, Json(false));
  });
  std::string err = err_.str();
  EXPECT_EQ(err.rfind("Failed to initialize database: ", 0), 0u) << err;
  // One line break in total means the failure is reported once and nothing else is written to the
  // error stream.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
}

}  // namespace
}  // namespace studio
