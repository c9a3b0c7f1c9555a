/*
 * Gives each test its own folders, relay and environment source, so that nothing touches the real
 * home folder. The lambdas in env read storage_key and api_base when they are called, so a test
 * redirects the files or the relay by assigning to those members. Members are built in declaration
 * order: root has to precede the variables that point into it, and relay has to precede api_base.
 */
#pragma once
// A temporary HOME (library cache) and project root (pairing log), and an environment whose
// API base is a loopback relay.
#include <sys/stat.h>

#include <filesystem>
#include <memory>

#include <gtest/gtest.h>

#include "fake_relay.hpp"
#include "modules/control/services/kiosk_control/pairing_service.hpp"
#include "support/support.hpp"

namespace studio::test_support {

class PairingFixture : public ::testing::Test {
 protected:
  PairingFixture() { std::filesystem::create_directories(root.path() / "root" / "modules" / "lerobot-halvex"); }

  std::filesystem::path pairing_dir() const {
    return root.path() / "home" / ".cache" / "huggingface" / "lerobot" / "pairing" / storage_key;
  }
  std::filesystem::path state_file() const { return pairing_dir() / "cloud_pairing_state.json"; }
  std::filesystem::path credentials_file() const { return pairing_dir() / "cloud_device_credentials.json"; }
  std::filesystem::path pairing_log() const { return root.path() / "root" / "logs" / "pairing.log"; }

  // Keeps the permission bits and drops the file type. A missing file gives 0, so a comparison
  // with 0600 also proves that the file exists.
  static unsigned mode_of(const std::filesystem::path& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
  }

  TempDir root;
  ScopedEnv home{"HOME", (root.path() / "home").string()};
  ScopedEnv project{"TANDRELL_PROJECT_ROOT", (root.path() / "root").string()};
  FakeRelay relay;
  std::string storage_key = "local-test";
  std::string api_base = relay.base_url();
  KioskPairingEnvironmentSource env{
      [this] { return KioskPairingEnvironment{"local", "http://127.0.0.1:3000", api_base}; },
      [this]() -> std::expected<std::string, std::string> {
        if (storage_key.empty()) return std::unexpected(std::string("Local kiosk environment URL must include a port"));
        return storage_key;
      }};
};

}  // namespace studio::test_support
