// What every writer of this module's files does with a link at its path and with a temporary
// file a killed save left beside it.
#include <sys/stat.h>

#include <functional>

#include <gtest/gtest.h>

#include "modules/settings/services/access_point/access_point_service.hpp"
#include "modules/settings/services/desktop_environment_service.hpp"
#include "modules/settings/services/kiosk_environment_service.hpp"
#include "settings/settings_fixture.hpp"

namespace studio {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;

class StoredFilesTest : public test_support::SettingsFixture {
 protected:
  struct Writer {
    const char* name;
    const char* file;
    std::function<std::expected<void, std::string>()> save;
    const char* expected_start;  // of the new content
  };

  static std::vector<Writer> writers() {
    auto desktop = [] {
      SaveDesktopEnvironmentSettingsRequest request;
      request.environment = "staging";
      auto saved = DesktopEnvironmentService::save_settings(request);
      return saved ? std::expected<void, std::string>() : std::unexpected(saved.error());
    };
    auto kiosk = [] {
      auto saved = KioskEnvironmentService::save_settings({"staging", std::nullopt, std::nullopt});
      return saved ? std::expected<void, std::string>() : std::unexpected(saved.error());
    };
    auto credentials = [] { return AccessPointService::save_access_point_credentials("robot-ap", "s3cret-pass"); };
    return {
        {"desktop environment settings", "desktop_environment.json", desktop, "{\n  \"environment\": \"staging\""},
        {"kiosk environment settings", "kiosk_environment.json", kiosk, "{\n  \"environment\": \"staging\""},
        {"access point credentials", "access_point_credentials.json", credentials, "{\n  \"ssid\": \"robot-ap\""},
    };
  }
};

TEST_F(StoredFilesTest, ALinkAtTheFileIsReplacedByAnOwnerOnlyFileAndItsTargetKept) {
  for (const auto& w : writers()) {
    SCOPED_TRACE(w.name);
    const fs::path victim = home.path() / "victim" / w.file;
    write_file(victim, "not yours");
    ::chmod(victim.c_str(), 0644);
    const fs::path path = settings_dir() / w.file;
    fs::create_directories(settings_dir());
    fs::create_symlink(victim, path);

    auto saved = w.save();
    ASSERT_TRUE(saved) << saved.error();
    struct stat st{};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_TRUE(read_file(path).starts_with(w.expected_start)) << read_file(path);
    EXPECT_EQ(read_file(victim), "not yours");
    EXPECT_EQ(mode_of(victim), 0644u);
  }
}

// A save killed before its rename leaves its temporary file; the next save goes through and
// takes it away.
TEST_F(StoredFilesTest, ATemporaryFileLeftByAKilledSaveGoesWithTheNextSave) {
  for (const auto& w : writers()) {
    SCOPED_TRACE(w.name);
    const fs::path leftover = settings_dir() / (std::string(".") + w.file + ".tmp-0123456789ab");
    write_file(leftover, "half a fi");
    auto saved = w.save();
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_TRUE(read_file(settings_dir() / w.file).starts_with(w.expected_start));
    EXPECT_FALSE(fs::exists(leftover));
  }
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(settings_dir())) left.push_back(entry.path().filename().string());
  EXPECT_EQ(left.size(), writers().size()) << ::testing::PrintToString(left);
}

}  // namespace
}  // namespace studio
