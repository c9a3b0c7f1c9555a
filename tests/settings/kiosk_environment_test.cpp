#include <gtest/gtest.h>

#include "common/json_codec.hpp"
#include "modules/settings/services/kiosk_environment_service.hpp"
#include "settings/settings_fixture.hpp"

namespace studio {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;
namespace Service = KioskEnvironmentService;

class KioskEnvironmentTest : public test_support::SettingsFixture {};

SaveKioskEnvironmentSettingsRequest request(std::string environment, std::optional<std::string> app = std::nullopt,
                                            std::optional<std::string> api = std::nullopt) {
  return {std::move(environment), std::move(app), std::move(api)};
}

TEST_F(KioskEnvironmentTest, WithoutAFileTheRobotIsLocalOnTheDefaultAddresses) {
  auto settings = Service::get_settings_from_path(kiosk_file());
  ASSERT_TRUE(settings) << settings.error();
  EXPECT_EQ(to_json_text(write_json(*settings)),
            R"({"environment":"local","displayName":"Local","badgeLabel":"Local",)"
            R"("customAppBaseUrl":"http://127.0.0.1:3000","customApiBaseUrl":"http://127.0.0.1:5200",)"
            R"("appBaseUrl":"http://127.0.0.1:3000","apiBaseUrl":"http://127.0.0.1:5200"})");
  EXPECT_EQ(Service::current_storage_key(), "local-app-http-127-0-0-1-3000-api-http-127-0-0-1-5200");
  EXPECT_FALSE(fs::exists(settings_dir()));
}

TEST_F(KioskEnvironmentTest, EnvironmentsTheirAddressesAndStorageKeys) {
  struct Case {
    SaveKioskEnvironmentSettingsRequest given;
    const char* name;
    const char* display;
    std::optional<std::string> badge;
    const char* app;
    const char* api;
    const char* key;
  };
  const Case cases[] = {
      {request("production"), "production", "Production", std::nullopt, "http://127.0.0.1:9101",
       "http://127.0.0.1:9201", "production"},
      {request(" STAGING"), "staging", "Staging", "Staging", "http://127.0.0.1:9102", "http://127.0.0.1:9202",
       "staging"},
      {request(" Custom ", "10.0.0.5:3000/portal?x=1#top", " HTTP://10.0.0.5:5200/ "), "local", "Local", "Local",
       "http://10.0.0.5:3000", "http://10.0.0.5:5200", "local-app-http-10-0-0-5-3000-api-http-10-0-0-5-5200"},
      {request("local", "https://10.0.0.7:443/", ""), "local", "Local", "Local", "https://10.0.0.7",
       "http://127.0.0.1:5200", "local-app-https-10-0-0-7-443-api-http-127-0-0-1-5200"},
      {request("local", "http://[::]:3000"), "local", "Local", "Local", "http://[::]:3000", "http://127.0.0.1:5200",
       "local-app-http--3000-api-http-127-0-0-1-5200"},
  };
  for (const auto& c : cases) {
    auto saved = Service::save_settings(c.given);
    ASSERT_TRUE(saved) << c.given.environment << ": " << saved.error();
    EXPECT_EQ(saved->environment, c.name);
    EXPECT_EQ(saved->display_name, c.display);
    EXPECT_EQ(saved->badge_label, c.badge);
    EXPECT_EQ(saved->app_base_url, c.app) << c.given.environment;
    EXPECT_EQ(saved->api_base_url, c.api) << c.given.environment;
    EXPECT_EQ(Service::current_storage_key(), c.key) << c.given.environment;
    EXPECT_EQ(Service::get_settings_from_path(kiosk_file()), *saved);
    EXPECT_EQ(mode_of(kiosk_file()), 0600u);
  }
  EXPECT_EQ(read_file(kiosk_file()),
            "{\n  \"environment\": \"local\",\n  \"custom_app_base_url\": \"http://[::]:3000\",\n"
            "  \"custom_api_base_url\": \"http://127.0.0.1:5200\"\n}");
}

TEST_F(KioskEnvironmentTest, CustomAddressesAreKeptAndCheckedForEveryEnvironment) {
  ASSERT_TRUE(Service::save_settings(request("local", "http://10.0.0.5:3000", "http://10.0.0.5:5200")));
  // Null keeps the stored address, also across a switch to production.
  auto production = Service::save_settings(request("production"));
  ASSERT_TRUE(production);
  EXPECT_EQ(production->custom_api_base_url, "http://10.0.0.5:5200");
  std::string before = read_file(kiosk_file());

  const std::pair<SaveKioskEnvironmentSettingsRequest, const char*> refused[] = {
      {request("production", "ftp://10.0.0.5"), "Base URL must use http or https"},
      {request("prod"), "Unknown kiosk environment 'prod'"},
      {request(""), "Unknown kiosk environment ''"},
      {request("local", std::nullopt, "10.0.0.5:70000"), "Invalid base URL '10.0.0.5:70000': invalid port number"},
  };
  for (const auto& [given, error] : refused) {
    auto saved = Service::save_settings(given);
    ASSERT_FALSE(saved) << error;
    EXPECT_EQ(saved.error(), error);
    EXPECT_EQ(read_file(kiosk_file()), before) << error;
  }
  // An empty text selects the default.
  EXPECT_EQ(Service::save_settings(request("local", std::nullopt, ""))->custom_api_base_url, "http://127.0.0.1:5200");
}

TEST_F(KioskEnvironmentTest, StoredFilesAreReadStrictlyAndTheStorageKeyDoesNotFallBack) {
  std::string path = "\"" + kiosk_file().string() + "\"";
  const std::pair<const char*, const char*> cases[] = {
      {R"({"environment":"local"})", "ok http://127.0.0.1:3000"},
      {R"({"environment":" STAGING","custom_app_base_url":""})", "ok http://127.0.0.1:9102"},
      {R"({"environment":"production","custom_app_base_url":"ftp://x"})", "Base URL must use http or https"},
      {R"({"environment":"local","custom_app_base_url":null})",
       "Failed to parse kiosk environment settings PATH: invalid type: null, expected a string"},
      {R"({"environment":"local","custom_api_base_url":"a","custom_api_base_url":"b"})",
       "Failed to parse kiosk environment settings PATH: duplicate field `custom_api_base_url`"},
      {R"(["local"])", "Failed to parse kiosk environment settings PATH: invalid type: sequence, "
                       "expected struct PersistedKioskEnvironmentSettings"},
      {R"({"environment":"mars"})", "Unknown kiosk environment 'mars'"},
  };
  for (const auto& [content, outcome] : cases) {
    write_file(kiosk_file(), content);
    auto got = Service::get_settings_from_path(kiosk_file());
    std::string expected(outcome);
    if (auto at = expected.find("PATH"); at != std::string::npos) expected.replace(at, 4, path);
    if (expected.starts_with("ok ")) {
      ASSERT_TRUE(got) << content << ": " << got.error();
      EXPECT_EQ("ok " + got->app_base_url, expected) << content;
      continue;
    }
    ASSERT_FALSE(got) << content;
    EXPECT_EQ(got.error(), expected) << content;
    EXPECT_EQ(Service::current_storage_key().error(), expected) << content;
    // The save that repairs a damaged file still works; the missing values are the defaults.
    auto saved = Service::save_settings(request("staging"));
    ASSERT_TRUE(saved) << content << ": " << saved.error();
    EXPECT_EQ(saved->custom_app_base_url, "http://127.0.0.1:3000");
  }
}

}  // namespace
}  // namespace studio
