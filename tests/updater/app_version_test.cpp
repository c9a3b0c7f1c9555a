// The update offer, the diagnostic check and the self-updater of a configured application
// compare a release with the same running version: a release is offered exactly when the
// installer would install it.
#include <gtest/gtest.h>

#include <future>
#include <sstream>

#include "common/app_version.hpp"
#include "core/command_table.hpp"
#include "core/self_updater.hpp"
#include "main/startup.hpp"
#include "modules/control/services/kiosk_control/kiosk_state.hpp"
#include "services/updater/self_update_service.hpp"
#include "setup/setup_fixtures.hpp"
#include "shell/headless/headless_shell.hpp"
#include "support/bounded_wait.hpp"
#include "support/support.hpp"

namespace studio {
namespace {

using test_support::LoopbackServer;
using test_support::TempDir;

// Adds one to the number after the last dot: "0.1.9" gives "0.1.10". The text after that dot must
// begin with a digit, since std::stoi throws otherwise, and whatever follows the digits is
// dropped.
std::string next_patch(std::string version) {
  auto dot = version.rfind('.');
  return version.substr(0, dot + 1) + std::to_string(std::stoi(version.substr(dot + 1)) + 1);
}

// Members are built in this order, so HOME already points at the temporary folder when the shell
// and the application are made.
struct ConfiguredApp {
  TempDir home;
  test_support::ScopedEnv home_env{"HOME", home.path().string()};
  LoopbackServer server;
  std::string manifest_text;
  HeadlessShell shell{home / "data"};
  Application app{shell};
  std::ostringstream out, err;

  ConfiguredApp() {
    // Reads manifest_text at each request, so publish() changes what the next check sees without a
    // restart of the server or the application.
    server.routes().Get("/latest.json", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(manifest_text, "application/json");
    });
    server.start();
    // The local environment names the manifest both the offer and the updater read.
    test_support::write_file(home / ".cache" / "huggingface" / "lerobot" / "settings" / "desktop_environment.json",
                             to_json_text(Json{{"environment", "local"},
                                               {"custom_updater_manifest_url", server.url("/latest.json")}}));
    // Comes last: by now HOME, the environment file and the manifest route are in place for
    // whatever the configuration reads.
    configure_application(app, false, KioskHostService::init_kiosk_host(), {out, err});
  }

  void publish(const std::string& version) {
    Json manifest = {{"version", version}, {"notes", "Fixes"}, {"force", true}};
    manifest["platforms"][SelfUpdateService::current_platform()] = {{"url", server.url("/release")},
                                                                   {"signature", "c2lnbmF0dXJl"}};
    manifest_text = to_json_text(manifest);
  }

  CommandResult call(const std::string& name) {
    // The callback shares ownership of the promise, so a reply that comes after the wait has given
    // up still has somewhere to go. The caller then gets the "no reply" error instead of hanging.
    auto done = test_support::shared_promise<CommandResult>();
    auto reply = done->get_future();
    EXPECT_TRUE(dispatch_command(app, name, Json::object(), [done](CommandResult r) { done->set_value(std::move(r)); }));
    return test_support::get_within(reply, test_support::kWaitBound, "the reply to " + name)
        .value_or(CommandResult(std::unexpected(std::string("no reply"))));
  }
};

TEST(AppVersion, OfferDiagnosticCheckAndUpdaterAgree) {
  ConfiguredApp configured;
  auto updater = configured.app.state<SelfUpdater>();
  ASSERT_TRUE(updater);
  struct Case {
    std::string published;
    bool newer;
  };
  // The fixed rows hold as long as the running version is 0.1.3 or later. The last two are one
  // patch ahead of it, without and with a leading "v", so they move along with it.
  const Case cases[] = {
      {kAppVersion, false},
      {"0.1.3", false},
      {"0.0.9", false},
      {next_patch(kAppVersion), true},
      {"v" + next_patch(kAppVersion), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("published " + c.published + " running " + kAppVersion);
    configured.publish(c.published);

    auto offer = configured.call("desktop_update_check");
    ASSERT_TRUE(offer) << offer.error();
    EXPECT_EQ((*offer)["updateAvailable"], c.newer);
    EXPECT_EQ((*offer)["currentVersion"], kAppVersion);
    EXPECT_EQ((*offer)["force"], true);

    auto diagnosis = configured.call("debug_check_updates");
    ASSERT_TRUE(diagnosis) << diagnosis.error();
    // The message repeats the version as published, "v" included.
    EXPECT_EQ(*diagnosis, c.newer ? "Update found: " + c.published : "No updates available");

    auto found = updater->check();
    ASSERT_TRUE(found) << found.error();
    // Fatal, so that an empty result is never dereferenced below.
    ASSERT_EQ(found->has_value(), c.newer);
    if (c.newer) {
      EXPECT_EQ((*found)->current_version, kAppVersion);
    }
  }
}

}  // namespace
}  // namespace studio
