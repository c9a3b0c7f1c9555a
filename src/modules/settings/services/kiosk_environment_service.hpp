#pragma once
// Which cloud environment the robot talks to, kept in `kiosk_environment.json` under the
// library cache's `settings` directory and read anew on every call (never cached).
//
// How other modules use it:
//   - Pairing reads `settings_file_path()` then `get_settings_from_path()`, falls back to
//     `default_settings()` on any error, and takes `api_base_url` (JSON `apiBaseUrl`) as its
//     API base and `app_base_url` (`appBaseUrl`) as its portal address.
//   - Pairing names its directory `pairing/<storage_key_of(settings)>` under the library
//     cache, of the same settings with the same fallback, so a damaged file moves the
//     addresses and the folder to the defaults together.
// Every operation returns its value or a message for the user; none logs. Missing file: the
// local environment with the local default addresses. Saves replace the file atomically with
// mode 0600.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/json_codec.hpp"
#include "services/directory/directory_service.hpp"

namespace studio {

class KioskEnvironment {
 public:
  enum Value { Production, Staging, Local };
  constexpr KioskEnvironment(Value value) : value_(value) {}

  // Trimmed, ASCII letters lower-cased: "production", "staging", and "local" or "custom" for
  // local. Else "Unknown kiosk environment '{}'".
  static std::expected<KioskEnvironment, std::string> parse(std::string_view text);

  std::string_view name() const;          // "production", "staging", "local"
  std::string_view display_name() const;  // "Production", "Staging", "Local"
  std::optional<std::string> badge_label() const;  // none, "Staging", "Local"
  Value value() const { return value_; }
  bool operator==(const KioskEnvironment&) const = default;

 private:
  Value value_;
};

struct KioskLocalUrls {
  std::string app_base_url;
  std::string api_base_url;
  bool operator==(const KioskLocalUrls&) const = default;
};

// The resolved view returned to the frontend (camelCase keys in this order). Every address in
// it is a normalised base URL.
struct KioskEnvironmentSettings {
  std::string environment;
  std::string display_name;
  std::optional<std::string> badge_label;
  std::string custom_app_base_url;
  std::string custom_api_base_url;
  std::string app_base_url;
  std::string api_base_url;
  bool operator==(const KioskEnvironmentSettings&) const = default;
};

template <>
struct RecordFields<KioskEnvironmentSettings> {
  using T = KioskEnvironmentSettings;
  static constexpr std::string_view name = "KioskEnvironmentSettings";
  static constexpr auto fields = std::make_tuple(
      field("environment", &T::environment), field("displayName", &T::display_name),
      field("badgeLabel", &T::badge_label), field("customAppBaseUrl", &T::custom_app_base_url),
      field("customApiBaseUrl", &T::custom_api_base_url), field("appBaseUrl", &T::app_base_url),
      field("apiBaseUrl", &T::api_base_url));
};

// The `settings` argument of the save command; an absent or null value means "not given".
struct SaveKioskEnvironmentSettingsRequest {
  std::string environment;
  std::optional<std::string> custom_app_base_url;
  std::optional<std::string> custom_api_base_url;
};

template <>
struct RecordFields<SaveKioskEnvironmentSettingsRequest> {
  using T = SaveKioskEnvironmentSettingsRequest;
  static constexpr std::string_view name = "SaveKioskEnvironmentSettingsRequest";
  static constexpr auto fields =
      std::make_tuple(field("environment", &T::environment), field("customAppBaseUrl", &T::custom_app_base_url),
                      field("customApiBaseUrl", &T::custom_api_base_url));
};

// The file's record (snake_case keys, written in this order).
struct PersistedKioskEnvironmentSettings {
  std::string environment;
  std::string custom_app_base_url;
  std::string custom_api_base_url;
};

namespace KioskEnvironmentService {

// `kiosk_environment.json` in the library cache's `settings`; fails only without a home.
PathResult settings_file_path();

// The settings stored at the path, or the defaults when nothing is there; nothing is written.
// A stored custom address must be valid whatever the environment.
std::expected<KioskEnvironmentSettings, std::string> get_settings_from_path(const std::filesystem::path& path);

std::expected<PersistedKioskEnvironmentSettings, std::string> parse_persisted(std::string_view text);
std::expected<std::string, std::string> format_persisted(const PersistedKioskEnvironmentSettings& settings);

KioskEnvironmentSettings default_settings();
KioskLocalUrls default_local_urls();

KioskEnvironmentSettings resolve_settings(KioskEnvironment environment, const KioskLocalUrls& custom);

// Scheme, "://", host and a port other than the scheme's default; nothing else.
std::expected<std::string, std::string> normalize_base_url(std::string_view text);
std::expected<KioskLocalUrls, std::string> normalize_local_urls(std::optional<std::string_view> app_base_url,
                                                                std::optional<std::string_view> api_base_url);

std::expected<KioskEnvironmentSettings, std::string> save_settings(const SaveKioskEnvironmentSettingsRequest& request);
std::expected<void, std::string> save_settings_to_path(const std::filesystem::path& path,
                                                       const PersistedKioskEnvironmentSettings& settings);

// "production", "staging", or for local "local-app-<segment>-api-<segment>" of the two custom
// addresses. No fallback: a damaged file is an error here.
std::expected<std::string, std::string> current_storage_key();
// The same key for settings already read (the pairing's, which fall back to the defaults).
std::expected<std::string, std::string> storage_key_of(const KioskEnvironmentSettings& settings);
// slug(scheme) "-" slug(host) "-" port, the port being the scheme's default when not given.
std::expected<std::string, std::string> storage_url_segment(std::string_view url);
// a-z, 0-9 and single dashes, none at either end; may be empty.
std::string slugify_storage_segment(std::string_view text);

}  // namespace KioskEnvironmentService

}  // namespace studio
