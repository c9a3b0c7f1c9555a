#pragma once
// A throwaway HOME, and every built-in cloud address pointed at loopback.
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "modules/settings/services/cloud_addresses.hpp"
#include "support/support.hpp"

namespace studio::test_support {

inline CloudAddresses loopback_cloud() {
  return {
      .production_studio_web_origin = "http://127.0.0.1:9101",
      .staging_studio_web_origin = "http://127.0.0.1:9102",
      .production_api_origin = "http://127.0.0.1:9201",
      .staging_api_origin = "http://127.0.0.1:9202",
      .production_updater_manifest_url = "http://127.0.0.1:9301/updater/latest.json",
      .staging_updater_manifest_url = "http://127.0.0.1:9302/updater/latest.json",
      .local_development_host = "127.0.0.1",
  };
}

class SettingsFixture : public ::testing::Test {
 protected:
  void SetUp() override { override_cloud_addresses_for_testing(loopback_cloud()); }

  std::filesystem::path settings_dir() const { return home.path() / ".cache" / "huggingface" / "lerobot" / "settings"; }
  std::filesystem::path desktop_file() const { return settings_dir() / "desktop_environment.json"; }
  std::filesystem::path kiosk_file() const { return settings_dir() / "kiosk_environment.json"; }

  static unsigned mode_of(const std::filesystem::path& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
  }

  TempDir home;
  ScopedEnv home_env{"HOME", home.path().string()};
};

}  // namespace studio::test_support
