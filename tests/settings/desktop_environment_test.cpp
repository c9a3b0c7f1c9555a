/*
 * Checks how the desktop environment is chosen, stored and turned into the addresses the program
 * uses. A save normalises and checks the request, fills omitted values from the stored file,
 * replaces that file and returns the settings in effect; a read derives the same settings from the
 * file. Production and staging use fixed addresses, while local uses the custom ones. Values
 * outside a request's environment are handled differently by kind: custom addresses are ignored
 * and reset, but the log level is always checked and kept. The tests share the file at
 * desktop_file(), so the order of saves within a test matters.
 */
#include <gtest/gtest.h>

#include "common/json_codec.hpp"
#include "modules/settings/services/desktop_environment_service.hpp"
#include "settings/settings_fixture.hpp"

namespace studio {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;
namespace Service = DesktopEnvironmentService;

class DesktopEnvironmentTest : public test_support::SettingsFixture {};

// Leaves the optional fields without a value, which a save treats as "not given" and not as empty
// text.
SaveDesktopEnvironmentSettingsRequest request(std::string environment) {
  SaveDesktopEnvironmentSettingsRequest r;
  r.environment = std::move(environment);
  return r;
}

// The whole JSON text is compared, so the order of the keys, their spelling and the null badge are
// fixed as well. The custom addresses are reported even though production does not use them.
TEST_F(DesktopEnvironmentTest, WithoutAFileEverythingIsProductionAndNothingIsWritten) {
  auto settings = Service::get_settings_from_path(desktop_file());
  ASSERT_TRUE(settings) << settings.error();
  EXPECT_EQ(to_json_text(write_json(*settings)),
            R"({"environment":"production","displayName":"Production","badgeLabel":null,)"
            R"("customGraphqlApiUrl":"http://127.0.0.1:5200/v1/graphql","customStudioWebUrl":"http://127.0.0.1:3000",)"
            R"("customUpdaterManifestUrl":"http://127.0.0.1:3000/latest.json",)"
            R"("graphqlApiUrl":"http://127.0.0.1:9201/v1/graphql","studioWebUrl":"http://127.0.0.1:9101",)"
            R"("updaterManifestUrl":"http://127.0.0.1:9301/updater/latest.json","teleopLogLevel":"warning"})");
  // This call takes no path and finds the settings file itself, so it has to agree with the read
  // above.
  EXPECT_EQ(Service::current_updater_manifest_url(), "http://127.0.0.1:9301/updater/latest.json");
  // Not even the folder may appear: reading must leave no trace on disk.
  EXPECT_FALSE(fs::exists(settings_dir()));
}

// Names are trimmed and matched without regard to case. "Developer", "dev" and "custom" are all
// other names for local, and only the name "local" is reported. No custom address is given here,
// so local shows the defaults on port 3000.
TEST_F(DesktopEnvironmentTest, EnvironmentNamesBadgesAndAddressesInEffect) {
  struct Case {
    const char* given;
    const char* name;
    const char* display;
    std::optional<std::string> badge;
    const char* studio_web_url;
    const char* manifest;
  };
  const Case cases[] = {
      {" PRODUCTION ", "production", "Production", std::nullopt, "http://127.0.0.1:9101",
       "http://127.0.0.1:9301/updater/latest.json"},
      {"Staging", "staging", "Staging", "STAGING", "http://127.0.0.1:9102", "http://127.0.0.1:9302/updater/latest.json"},
      {"Developer", "local", "Developer", "DEV MODE", "http://127.0.0.1:3000", "http://127.0.0.1:3000/latest.json"},
      {"dev", "local", "Developer", "DEV MODE", "http://127.0.0.1:3000", "http://127.0.0.1:3000/latest.json"},
      {"custom", "local", "Developer", "DEV MODE", "http://127.0.0.1:3000", "http://127.0.0.1:3000/latest.json"},
  };
  for (const auto& c : cases) {
    // The cases run on one file, so each save also has to replace the environment left by the case
    // before it.
    auto saved = Service::save_settings(request(c.given));
    ASSERT_TRUE(saved) << c.given << ": " << saved.error();
    EXPECT_EQ(saved->environment, c.name) << c.given;
    EXPECT_EQ(saved->display_name, c.display) << c.given;
    EXPECT_EQ(saved->badge_label, c.badge) << c.given;
    EXPECT_EQ(saved->studio_web_url, c.studio_web_url) << c.given;
    EXPECT_EQ(Service::current_updater_manifest_url(), c.manifest) << c.given;
    // What the save returned must equal what a fresh read derives from the file, so the two ways
    // cannot drift apart.
    EXPECT_EQ(Service::get_settings_from_path(desktop_file()), *saved) << c.given;
  }
  // "Prod" is not a short form of production. The message quotes the name after trimming and
  // lowering, hence 'prod'.
  EXPECT_EQ(Service::save_settings(request(" Prod ")).error(), "Unknown desktop environment 'prod'");
  EXPECT_EQ(DesktopEnvironment::parse("").error(), "Unknown desktop environment ''");
}

// Only the choices are stored. The display name, the badge and the addresses in effect are worked
// out on reading, so they have no keys here.
TEST_F(DesktopEnvironmentTest, FileHoldsFiveKeysInOrderOwnerOnlyWithoutFinalNewline) {
  auto r = request("local");
  r.custom_graphql_api_url = "10.0.0.5:5200/v1/graphql/";
  // The level is trimmed and lowered, and "warn" is stored under its full name, "warning".
  r.teleop_log_level = " WARN ";
  ASSERT_TRUE(Service::save_settings(r));
  EXPECT_EQ(read_file(desktop_file()),
            "{\n"
            "  \"environment\": \"local\",\n"
            "  \"custom_graphql_api_url\": \"http://10.0.0.5:5200/v1/graphql\",\n"
            "  \"custom_studio_web_url\": \"http://127.0.0.1:3000\",\n"
            "  \"custom_updater_manifest_url\": \"http://127.0.0.1:3000/latest.json\",\n"
            "  \"teleop_log_level\": \"warning\"\n"
            "}");
  EXPECT_EQ(mode_of(desktop_file()), 0600u);
  // Replaced, not rewritten in place: no temporary file is left beside it.
  ASSERT_TRUE(Service::save_settings(request("staging")));
  // One entry in the folder means the settings file alone.
  EXPECT_EQ(std::distance(fs::directory_iterator(settings_dir()), fs::directory_iterator()), 1);
  EXPECT_EQ(mode_of(desktop_file()), 0600u);
}

// Each step depends on the file left by the one before. The first save puts a custom address and a
// level there for the later ones to inherit.
TEST_F(DesktopEnvironmentTest, SavingTakesOmittedValuesFromTheFileAndResetsCustomAddressesOutsideLocal) {
  auto local = request("local");
  local.custom_studio_web_url = "http://10.0.0.9:3000/";
  local.teleop_log_level = "debug";
  ASSERT_TRUE(Service::save_settings(local));

  // Not given: kept from the file.
  auto again = Service::save_settings(request("local"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->custom_studio_web_url, "http://10.0.0.9:3000");
  EXPECT_EQ(again->teleop_log_level, "debug");

  // Production ignores custom addresses, valid or not, and stores the local defaults.
  auto production = request("production");
  // The same address would be refused for local. Here it must not stop the save, because
  // production does not use it.
  production.custom_graphql_api_url = "ftp://10.0.0.5";
  auto saved = Service::save_settings(production);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved->custom_studio_web_url, "http://127.0.0.1:3000");
  // The level belongs to no environment, so it survives the switch while the address is reset.
  EXPECT_EQ(saved->teleop_log_level, "debug");

  // Back to local without addresses: the defaults, not what was typed before.
  auto back = Service::save_settings(request("local"));
  ASSERT_TRUE(back);
  // This is the address in effect, which for local is taken from the custom one.
  EXPECT_EQ(back->studio_web_url, "http://127.0.0.1:3000");

  // A given empty text selects the default.
  auto empty = request("local");
  // Blank text is a given value and asks for the default; leaving the field out would keep what
  // the file holds.
  empty.custom_studio_web_url = "  ";
  EXPECT_EQ(Service::save_settings(empty)->custom_studio_web_url, "http://127.0.0.1:3000");
}

// Everything in a request is checked before the file is touched. The level is checked in
// production too, where addresses are not. A blank level is an error, although a blank address
// selects the default.
TEST_F(DesktopEnvironmentTest, RefusedSavesLeaveTheFileUntouched) {
  ASSERT_TRUE(Service::save_settings(request("staging")));
  // The file starts as staging, an environment that none of the cases asks for, so a save that
  // slipped through would show up as a change.
  std::string before = read_file(desktop_file());
  struct Case {
    const char* environment;
    std::optional<std::string> studio_web_url;
    std::optional<std::string> level;
    const char* error;
  };
  const Case cases[] = {
      {"local", "ftp://10.0.0.5", std::nullopt, "URL must use http or https"},
      {"local", "http://300.0.0.1", std::nullopt, "Invalid URL 'http://300.0.0.1': invalid IPv4 address"},
      {"production", std::nullopt, " verbose ",
       "Invalid teleop log level 'verbose'. Expected debug, info, warning, or error."},
      {"local", std::nullopt, "", "Invalid teleop log level ''. Expected debug, info, warning, or error."},
      {"nowhere", std::nullopt, std::nullopt, "Unknown desktop environment 'nowhere'"},
  };
  for (const auto& c : cases) {
    auto r = request(c.environment);
    r.custom_studio_web_url = c.studio_web_url;
    r.teleop_log_level = c.level;
    auto saved = Service::save_settings(r);
    ASSERT_FALSE(saved) << c.error;
    // The messages quote the trimmed level: " verbose " is reported as 'verbose'.
    EXPECT_EQ(saved.error(), c.error);
    EXPECT_EQ(read_file(desktop_file()), before) << c.error;
  }
}

TEST_F(DesktopEnvironmentTest, StoredFilesAreReadStrictly) {
  // Messages about the file show its path in double quotes.
  std::string path = "\"" + desktop_file().string() + "\"";
  struct Case {
    const char* content;
    const char* outcome;  // graphqlApiUrl and level, or the error
  };
  // Only the environment is required, and unknown keys are ignored. A key given twice is an error,
  // and null is a wrong type, not an omitted value. A bad custom address is passed over in
  // production but fails in local. Stored names and levels are normalised just as in a request, so
  // " STAGING" and "INFO" are accepted.
  const Case cases[] = {
      {R"({"environment":"local","custom_graphql_api_url":"10.0.0.5:5200/v1/graphql"})",
       "http://10.0.0.5:5200/v1/graphql warning"},
      {R"({"environment":"production","custom_graphql_api_url":"ftp://bad","teleop_log_level":"INFO"})",
       "http://127.0.0.1:9201/v1/graphql info"},
      {R"({"environment":" STAGING","extra":1})", "http://127.0.0.1:9202/v1/graphql warning"},
      {R"({"environment":"local","teleop_log_level":"trace"})",
       "Invalid teleop log level 'trace'. Expected debug, info, warning, or error."},
      {R"({"environment":"local","custom_studio_web_url":"ftp://x"})", "URL must use http or https"},
      {R"({"environment":"moon"})", "Unknown desktop environment 'moon'"},
      {R"({"environment":"local","environment":"staging"})", "parse: duplicate field `environment`"},
      {R"({"environment":"local","custom_studio_web_url":null})", "parse: invalid type"},
      {R"({"environment":"local","teleop_log_level":3})", "parse: invalid type"},
      {R"({"teleop_log_level":"info"})", "parse: missing field `environment`"},
      {"{\"environment\":", "parse: "},
      {"\xff\xfe", "read: stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    write_file(desktop_file(), c.content);
    auto got = Service::get_settings_from_path(desktop_file());
    std::string outcome(c.outcome);
    // "parse: " and "read: " are marks of this table, not part of the message. They select the
    // longer prefix that names the file; other outcomes are compared whole.
    if (outcome.starts_with("parse: ") || outcome.starts_with("read: ")) {
      ASSERT_FALSE(got) << c.content;
      std::string prefix = outcome.starts_with("parse: ") ? "Failed to parse desktop environment settings "
                                                          : "Failed to read desktop environment settings ";
      // The text after the mark must follow the path, and more may come after it, such as the
      // parser's own details. For the cut-off JSON nothing follows the mark, so just the prefix
      // and the path are checked.
      EXPECT_TRUE(got.error().starts_with(prefix + path + ": " + outcome.substr(outcome.find(": ") + 2)))
          << got.error();
      // The manifest address fails alike; a save still repairs the file.
      EXPECT_EQ(Service::current_updater_manifest_url().error(), got.error());
      // A save normally takes omitted values from the file, so this shows that a file it cannot
      // read does not block it.
      EXPECT_TRUE(Service::save_settings(request("production"))) << c.content;
    } else if (got) {
      EXPECT_EQ(got->graphql_api_url + " " + got->teleop_log_level, outcome) << c.content;
    } else {
      // The file was read and parsed but holds a value that is not allowed. Such errors do not
      // name the file and read like those of a refused save.
      EXPECT_EQ(got.error(), outcome) << c.content;
    }
  }
}

// An existing file that cannot be read must not pass for a missing one, or the user's choice would
// silently turn into production.
TEST_F(DesktopEnvironmentTest, UnreadableFileIsAnErrorNotTheDefaults) {
  // A directory cannot be read as a file by any account, so the test does not depend on
  // permissions.
  fs::create_directories(desktop_file());  // a directory where the file belongs
  auto got = Service::get_settings_from_path(desktop_file());
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().starts_with("Failed to read desktop environment settings \"")) << got.error();
  // Nor can the save replace a directory: it says so and changes nothing.
  auto saved = Service::save_settings(request("staging"));
  ASSERT_FALSE(saved);
  // The failed read does not stop the save; it gets as far as the write, and that is the step the
  // message names.
  EXPECT_TRUE(saved.error().starts_with("Failed to write desktop environment settings \"")) << saved.error();
}

}  // namespace
}  // namespace studio
