#pragma once
// The robot's pairing with the cloud: the stored state and device credentials of each cloud
// environment, and the sequence that brings them up to date with the relay.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/json_codec.hpp"
#include "modules/control/services/kiosk_control/kiosk_state.hpp"

namespace studio {

struct PersistedCloudPairingState {
  std::optional<std::string> device_id;
  std::optional<std::string> active_session_id;
  std::optional<std::string> pairing_code;
  std::optional<std::uint64_t> expires_at_ms;
  std::optional<std::string> owned_robot_id;
  std::optional<std::uint64_t> claimed_at_ms;
  std::optional<std::string> status;
  std::optional<std::string> api_base_url;
  std::optional<std::string> portal_base_url;
  std::optional<std::string> robot_model_name;
  std::optional<std::string> device_auth_token;

  bool operator==(const PersistedCloudPairingState&) const = default;
};

// Read by the robot host program: its form is fixed.
struct PersistedCloudDeviceCredentials {
  std::uint32_t version = 1;
  std::string device_id;
  std::string owned_robot_id;
  std::optional<std::string> robot_model_name;
  std::string relay_http_base_url;
  std::string relay_ws_base_url;
  std::optional<std::string> active_session_id;
  std::string device_auth_token;
  std::optional<std::uint64_t> claimed_at_ms;
  std::uint64_t saved_at_ms = 0;
};

struct KioskCloudPairingInfo {
  std::string environment;
  std::string portal_base_url;
  std::string api_base_url;
  std::string device_id;
  std::string robot_model_name;
  std::optional<std::string> pairing_code;
  std::optional<std::uint64_t> expires_at_ms;
  std::string status;
  std::optional<std::string> owned_robot_id;
  std::optional<std::uint64_t> claimed_at_ms;
  std::optional<std::string> error_message;
};

template <>
struct RecordFields<PersistedCloudPairingState> {
  using S = PersistedCloudPairingState;
  static constexpr std::string_view name = "PersistedCloudPairingState";
  static constexpr auto fields = std::make_tuple(
      field("device_id", &S::device_id), field("active_session_id", &S::active_session_id),
      field("pairing_code", &S::pairing_code), field("expires_at_ms", &S::expires_at_ms),
      field("owned_robot_id", &S::owned_robot_id), field("claimed_at_ms", &S::claimed_at_ms),
      field("status", &S::status), field("api_base_url", &S::api_base_url),
      field("portal_base_url", &S::portal_base_url), field("robot_model_name", &S::robot_model_name),
      field("device_auth_token", &S::device_auth_token));
};

template <>
struct RecordFields<PersistedCloudDeviceCredentials> {
  using C = PersistedCloudDeviceCredentials;
  static constexpr std::string_view name = "PersistedCloudDeviceCredentials";
  static constexpr auto fields = std::make_tuple(
      field("version", &C::version), field("device_id", &C::device_id), field("owned_robot_id", &C::owned_robot_id),
      field("robot_model_name", &C::robot_model_name), field("relay_http_base_url", &C::relay_http_base_url),
      field("relay_ws_base_url", &C::relay_ws_base_url), field("active_session_id", &C::active_session_id),
      field("device_auth_token", &C::device_auth_token), field("claimed_at_ms", &C::claimed_at_ms),
      field("saved_at_ms", &C::saved_at_ms));
};

template <>
struct RecordFields<KioskCloudPairingInfo> {
  using I = KioskCloudPairingInfo;
  static constexpr std::string_view name = "KioskCloudPairingInfo";
  static constexpr auto fields = std::make_tuple(
      field("environment", &I::environment), field("portalBaseUrl", &I::portal_base_url),
      field("apiBaseUrl", &I::api_base_url), field("deviceId", &I::device_id),
      field("robotModelName", &I::robot_model_name), field("pairingCode", &I::pairing_code),
      field("expiresAtMs", &I::expires_at_ms), field("status", &I::status), field("ownedRobotId", &I::owned_robot_id),
      field("claimedAtMs", &I::claimed_at_ms), field("errorMessage", &I::error_message));
};

// The kiosk environment as the pairing sees it: the environment in effect, its two addresses,
// and the storage key naming its pairing directory.
struct KioskPairingEnvironment {
  std::string environment;
  std::string app_base_url;
  std::string api_base_url;
};

struct KioskPairingEnvironmentSource {
  // Never fails: falls back to the default settings.
  std::function<KioskPairingEnvironment()> settings;
  std::function<std::expected<std::string, std::string>()> storage_key;
};

namespace KioskPairingService {

// The kiosk environment settings of the program.
const KioskPairingEnvironmentSource& kiosk_environment_source();

KioskPairingEnvironment cloud_environment_settings(const KioskPairingEnvironmentSource& env = kiosk_environment_source());

std::expected<std::filesystem::path, std::string> current_cloud_pairing_dir_path(
    const KioskPairingEnvironmentSource& env = kiosk_environment_source());
std::expected<std::filesystem::path, std::string> cloud_device_credentials_file_path(
    const KioskPairingEnvironmentSource& env = kiosk_environment_source());

std::expected<PersistedCloudPairingState, std::string> load_persisted_cloud_pairing_state(
    const KioskPairingEnvironmentSource& env = kiosk_environment_source());
std::expected<void, std::string> save_persisted_cloud_pairing_state(
    const PersistedCloudPairingState& state, const KioskPairingEnvironmentSource& env = kiosk_environment_source());
// Writes the credentials file when the state is a complete claim; never deletes it.
std::expected<void, std::string> sync_cloud_device_credentials(
    const PersistedCloudPairingState& state, const KioskPairingEnvironmentSource& env = kiosk_environment_source());
std::expected<void, std::string> delete_cloud_device_credentials(
    const KioskPairingEnvironmentSource& env = kiosk_environment_source());
void reset_claimed_cloud_pairing_state(PersistedCloudPairingState& state, const std::string& api_base_url,
                                       const std::string& portal_base_url, const std::string& robot_model_name);

// "wss://" for "https://", "ws://" for "http://", anything else as it is.
std::string relay_ws_base_url(const std::string& api_base_url);

// One whole pairing sequence; only `allow_start` may create a bootstrap session. Fails with
// "Failed to lock pairing state", or with the error of a state or credentials file that could
// not be written (relay failures are reported inside the result).
std::expected<KioskCloudPairingInfo, std::string> resolve_kiosk_cloud_pairing_info(
    KioskPairingState& state, bool allow_start, const KioskPairingEnvironmentSource& env = kiosk_environment_source());

std::expected<bool, std::string> should_refresh_cloud_pairing_before_host_start(
    const KioskPairingEnvironmentSource& env = kiosk_environment_source());

}  // namespace KioskPairingService
}  // namespace studio
