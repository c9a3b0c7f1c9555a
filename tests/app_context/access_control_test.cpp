/*
 * Checks which windows and pages may run plugin commands and the program's own commands. A table
 * is built once for release and once for development, and each case passes one of them, with a
 * command key and a caller made of window label and page address, to an authorize function.
 * Success carries no further check, while a refusal must give the exact error text. Separate tests
 * cover the shape of the table itself and the reduction of an address to its origin, on which the
 * page rules depend.
 */
#include "web/access_control.hpp"

#include <gtest/gtest.h>

namespace studio {
namespace {

const char* kLocal = "halvex://localhost/desktop/account/";
const char* kCallback = "halvex://localhost/desktop/auth/callback/?status=success";
const char* kStudioPage = "https://studio.example.com/login";

// One request and its expected outcome. development_build selects the table and is not part of the
// request.
struct PluginCase {
  const char* key;
  const char* label;
  const char* url;
  bool development_build;
  bool allowed;
};

TEST(AccessControl, PluginCommandsFollowWindowLabelPageAndBuild) {
  // Label, page and command must all fit together. The main window on the local page may check for
  // updates but not set focus, and an unlisted label is refused even on that same page. A sign-in
  // window may emit events from the callback page, yet the identical request from the studio's
  // page fails in both builds.
  const PluginCase cases[] = {
      {"plugin:updater|check", "main", kLocal, false, true},
      {"plugin:opener|open_url", "main", kLocal, false, true},
      {"plugin:window|set_focus", "main", kLocal, false, false},
      {"plugin:shell|spawn", "main", kLocal, false, false},
      {"plugin:fs|write_file", "main", kLocal, false, false},
      {"plugin:event|listen", "some-other-window", kLocal, false, false},
      // The callback page in a sign-in window: events and hiding or closing itself only.
      {"plugin:event|emit", "desktop-oauth-google", kCallback, false, true},
      {"plugin:window|hide", "desktop-oauth-github", kCallback, false, true},
      {"plugin:window|close", "desktop-oauth-github", kCallback, false, true},
      {"plugin:opener|open_url", "desktop-oauth-google", kCallback, false, false},
      {"plugin:process|restart", "desktop-oauth-google", kCallback, false, false},
      {"plugin:webview|create_webview_window", "desktop-oauth-google", kCallback, false, false},
      // The studio's own page shown in a sign-in window has no rights at all.
      {"plugin:event|emit", "desktop-oauth-google", kStudioPage, false, false},
      {"plugin:event|emit", "desktop-oauth-google", kStudioPage, true, false},
      // Development servers count only in development builds, and only on ports 3000 to 3005.
      {"plugin:updater|check", "main", "http://localhost:3004/", true, true},
      {"plugin:updater|check", "main", "http://127.0.0.1:3000/desktop/", true, true},
      {"plugin:updater|check", "main", "http://localhost:3006/", true, false},
      {"plugin:updater|check", "main", "http://localhost:3004/", false, false},
      {"plugin:updater|check", "main", "https://localhost:3004/", true, false},
      // Look-alikes of the program's origin.
      {"plugin:updater|check", "main", "halvex://localhost.evil/", false, false},
      {"plugin:updater|check", "main", "halvex://user@localhost/", false, false},
      {"plugin:updater|check", "main", "", false, false},
  };
  // Both tables are built before the loop and only read in it, so no case can influence a later
  // one.
  auto release = AccessTable::build(false);
  auto development = AccessTable::build(true);
  for (const auto& c : cases) {
    const auto& table = c.development_build ? development : release;
    auto result = authorize_plugin_command(table, c.key, PageCaller{c.label, c.url});
    EXPECT_EQ(result.has_value(), c.allowed) << c.key << " from " << c.label << " at " << c.url;
    if (!c.allowed) {
      // The message names the full key, plugin prefix included, and gives no hint whether label,
      // page or command caused the refusal.
      EXPECT_EQ(result.error(), std::string("Command ") + c.key + " not allowed by ACL");
    }
  }
}

TEST(AccessControl, EveryGrantHasALocalEntryAndOnePerDevelopmentOrigin) {
  auto release = AccessTable::build(false);
  auto development = AccessTable::build(true);
  EXPECT_EQ(development.remote_origins().size(), 12u);
  EXPECT_TRUE(release.remote_origins().empty());
  // Equal sizes, together with the lookup of each development key in the release table below, show
  // that both builds grant the same commands. They differ only in where a command may come from.
  ASSERT_EQ(release.entries().size(), development.entries().size());
  for (const auto& [key, entries] : development.entries()) {
    // One local entry plus one for each of the 12 development origins. The local entry comes first
    // and is recognised by having no remote.
    ASSERT_EQ(entries.size(), 13u) << key;
    EXPECT_FALSE(entries.front().remote.has_value()) << key;
    EXPECT_EQ(release.entries().at(key).size(), 1u) << key;
  }
  // A sample of keys from eight plugins, checked in the release table so that a grant dropped from
  // both builds does not go unnoticed by the size comparison.
  for (const char* key : {"plugin:app|version", "plugin:event|emit_to", "plugin:dialog|confirm",
                          "plugin:opener|open_path", "plugin:process|restart", "plugin:window|get_all_windows",
                          "plugin:webview|create_webview_window", "plugin:updater|download_and_install"})
    EXPECT_TRUE(release.entries().contains(key)) << key;
}

// There is no key here because all these cases ask for the same command, get_app_mode.
struct OwnCase {
  const char* label;
  const char* url;
  bool development_build;
  bool allowed;
};

TEST(AccessControl, OwnCommandsOnlyFromTheCapabilityWindowsAndPages) {
  const OwnCase cases[] = {
      {"main", kLocal, false, true},
      {"desktop-oauth-google", kCallback, false, true},
      {"desktop-oauth-github", kStudioPage, false, false},
      {"desktop-oauth-google-2", kLocal, false, false},
      {"other", kLocal, false, false},
      {"main", "http://localhost:3000/", true, true},
      {"main", "http://localhost:3000/", false, false},
      {"main", "http://192.0.2.1:3000/", true, false},
  };
  auto release = AccessTable::build(false);
  auto development = AccessTable::build(true);
  for (const auto& c : cases) {
    // Own commands are passed by bare name, without the plugin prefix, and the refusal text
    // repeats that name in the same pattern as for plugins.
    auto result = authorize_own_command(c.development_build ? development : release, "get_app_mode",
                                        PageCaller{c.label, c.url});
    EXPECT_EQ(result.has_value(), c.allowed) << c.label << " at " << c.url;
    if (!c.allowed) {
      EXPECT_EQ(result.error(), "Command get_app_mode not allowed by ACL");
    }
  }
}

TEST(AccessControl, OriginOfAnAddress) {
  struct Case {
    const char* url;
    const char* origin;
  } cases[] = {
      {"halvex://localhost/index.html", "halvex://localhost"},
      {"HALVEX://LocalHost", "halvex://localhost"},
      {"http://localhost:3000/a?b#c", "http://localhost:3000"},
      {"https://u:p@example.com/", ""},
      {"about:blank", ""},
      {"no scheme", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(origin_of(c.url), c.origin) << c.url;
}

}  // namespace
}  // namespace studio
