// The four settings commands through the developer tool: the real start-up and dispatcher in a
// throwaway HOME. The addresses saved are loopback ones; the built-in ones are only printed.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "../configuration/invoke_fixture.hpp"

namespace studio {
namespace {

using test_support::read_file;
using test_support::write_file;

class SettingsCommands : public test_support::InvokeFixture {
 protected:
  std::filesystem::path settings_file(const char* name) const { return cache_dir() / "settings" / name; }
  static std::vector<std::string> keys_of(const Json& object) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : object.items()) keys.push_back(key);
    return keys;
  }
  static unsigned mode_of(const std::filesystem::path& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
  }
};

TEST_F(SettingsCommands, DesktopSaveThenGetRoundTripsAndDamageIsReported) {
  auto saved = invoke("save_desktop_environment_settings",
                      R"({"settings":{"environment":"Developer","customGraphqlApiUrl":"127.0.0.1:5200/v1/graphql/",)"
                      R"("customStudioWebUrl":"http://127.0.0.1:3000/#x","teleopLogLevel":"ERROR","unknown":1}})");
  ASSERT_EQ(saved.exit_code, 0) << saved.out << saved.err;
  EXPECT_EQ(keys_of(saved.reply),
            (std::vector<std::string>{"environment", "displayName", "badgeLabel", "customGraphqlApiUrl",
                                      "customStudioWebUrl", "customUpdaterManifestUrl", "graphqlApiUrl", "studioWebUrl",
                                      "updaterManifestUrl", "teleopLogLevel"}));
  EXPECT_EQ(saved.reply["environment"], "local");
  EXPECT_EQ(saved.reply["badgeLabel"], "DEV MODE");
  EXPECT_EQ(saved.reply["graphqlApiUrl"], "http://127.0.0.1:5200/v1/graphql");
  EXPECT_EQ(saved.reply["studioWebUrl"], "http://127.0.0.1:3000");
  EXPECT_EQ(saved.reply["teleopLogLevel"], "error");

  auto got = invoke("get_desktop_environment_settings", "{}");
  ASSERT_EQ(got.exit_code, 0) << got.err;
  EXPECT_EQ(got.out, saved.out);

  auto file = settings_file("desktop_environment.json");
  EXPECT_EQ(mode_of(file), 0600u);
  auto stored = parse_json(read_file(file));
  ASSERT_TRUE(stored);
  EXPECT_EQ(keys_of(*stored), (std::vector<std::string>{"environment", "custom_graphql_api_url", "custom_studio_web_url",
                                                        "custom_updater_manifest_url", "teleop_log_level"}));

  write_file(file, "{\"environment\": \"local\"");
  auto damaged = invoke("get_desktop_environment_settings", "{}");
  EXPECT_EQ(damaged.exit_code, 1);
  ASSERT_TRUE(damaged.reply.is_string()) << damaged.out;
  EXPECT_TRUE(damaged.reply.get<std::string>().starts_with("Failed to parse desktop environment settings \"" +
                                                           file.string() + "\": "))
      << damaged.out;
  // A save over the damaged file works and takes the defaults for what it leaves out.
  auto repaired = invoke("save_desktop_environment_settings", R"({"settings":{"environment":"staging"}})");
  ASSERT_EQ(repaired.exit_code, 0) << repaired.out;
  EXPECT_EQ(repaired.reply["teleopLogLevel"], "warning");
  EXPECT_EQ(repaired.reply["badgeLabel"], "STAGING");
}

TEST_F(SettingsCommands, KioskSaveThenGetRoundTripsAndDamageIsReported) {
  auto saved = invoke("save_kiosk_environment_settings",
                      R"({"settings":{"environment":" custom ","customAppBaseUrl":"127.0.0.1:3000/portal",)"
                      R"("customApiBaseUrl":"HTTP://127.0.0.1:5200/"}})");
  ASSERT_EQ(saved.exit_code, 0) << saved.out << saved.err;
  EXPECT_EQ(keys_of(saved.reply), (std::vector<std::string>{"environment", "displayName", "badgeLabel",
                                                            "customAppBaseUrl", "customApiBaseUrl", "appBaseUrl",
                                                            "apiBaseUrl"}));
  EXPECT_EQ(saved.reply["appBaseUrl"], "http://127.0.0.1:3000");
  EXPECT_EQ(saved.reply["apiBaseUrl"], "http://127.0.0.1:5200");

  auto got = invoke("get_kiosk_environment_settings", "{}", {});
  ASSERT_EQ(got.exit_code, 0) << got.err;
  EXPECT_EQ(got.out, saved.out);

  auto file = settings_file("kiosk_environment.json");
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(read_file(file), "{\n  \"environment\": \"local\",\n  \"custom_app_base_url\": \"http://127.0.0.1:3000\",\n"
                             "  \"custom_api_base_url\": \"http://127.0.0.1:5200\"\n}");

  write_file(file, R"({"environment":"local","custom_app_base_url":null})");
  auto damaged = invoke("get_kiosk_environment_settings", "{}");
  EXPECT_EQ(damaged.exit_code, 1);
  EXPECT_EQ(damaged.reply, "Failed to parse kiosk environment settings \"" + file.string() +
                               "\": invalid type: null, expected a string");
}

TEST_F(SettingsCommands, DeeplyNestedSettingsFileIsUnreadableNotACrash) {
  // Start-up reads this file in the background too, so a crash here would end every start.
  const std::size_t depth = 100000;
  auto file = settings_file("desktop_environment.json");
  write_file(file, "{\"environment\":" + std::string(depth, '[') + std::string(depth, ']') +
                       ",\"teleop_log_level\":\"info\"}");
  auto got = invoke("get_desktop_environment_settings", "{}");
  EXPECT_EQ(got.exit_code, 1) << got.err;
  EXPECT_EQ(got.reply, "Failed to parse desktop environment settings \"" + file.string() +
                           "\": nesting deeper than 128 levels");
}

TEST_F(SettingsCommands, ArgumentsTheCommandLayerRefuses) {
  const std::pair<const char*, const char*> cases[] = {
      {"save_desktop_environment_settings", "{}"},
      {"save_desktop_environment_settings", R"({"settings":{"teleopLogLevel":"info"}})"},
      {"save_desktop_environment_settings", R"({"settings":{"environment":"local","customStudioWebUrl":5}})"},
      {"save_kiosk_environment_settings", R"({"settings":{"environment":7}})"},
  };
  for (const auto& [command, args] : cases) {
    auto run = invoke(command, args);
    EXPECT_EQ(run.exit_code, 1) << args;
    ASSERT_TRUE(run.reply.is_string()) << run.out;
    EXPECT_TRUE(run.reply.get<std::string>().starts_with("invalid args `settings` for command `")) << run.out;
  }
  EXPECT_FALSE(std::filesystem::exists(cache_dir() / "settings"));
}

}  // namespace
}  // namespace studio
