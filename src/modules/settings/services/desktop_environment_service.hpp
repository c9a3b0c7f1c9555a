#pragma once
// Which cloud environment the desktop talks to, kept in `desktop_environment.json` under the
// library cache's `settings` directory and read anew on every call (never cached).
//
// How other modules use it:
//   - The update check: `DesktopEnvironmentService::current_updater_manifest_url()`; on an
//     error it falls back to its own sources and does not show the text.
//   - The login relay and dataset sync: `settings_file_path()` then `get_settings_from_path()`,
//     taking `studio_web_url` (JSON `studioWebUrl`) or `graphql_api_url` (`graphqlApiUrl`).
// Every operation returns its value or a message for the user; none logs. Missing file: the
// defaults (production, level "warning"). Saves replace the file atomically with mode 0600.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/json_codec.hpp"
#include "services/directory/directory_service.hpp"

namespace studio {

class DesktopEnvironment {
 public:
  enum Value { Production, Staging, Local };
  constexpr DesktopEnvironment(Value value) : value_(value) {}

  // Trimmed, ASCII letters lower-cased: "production", "staging", and "local", "custom", "dev",
  // "developer" for local. Else "Unknown desktop environment '{}'".
  static std::expected<DesktopEnvironment, std::string> parse(std::string_view text);

  std::string_view name() const;          // "production", "staging", "local"
  std::string_view display_name() const;  // "Production", "Staging", "Developer"
  std::optional<std::string> badge_label() const;  // none, "STAGING", "DEV MODE"
  Value value() const { return value_; }
  bool operator==(const DesktopEnvironment&) const = default;

 private:
  Value value_;
};

// The three developer addresses, in this order everywhere.
struct DesktopLocalUrls {
  std::string graphql_api_url;
  std::string studio_web_url;
  std::string updater_manifest_url;
  bool operator==(const DesktopLocalUrls&) const = default;
};

// The resolved view returned to the frontend (camelCase keys in this order).
struct DesktopEnvironmentSettings {
  std::string environment;
  std::string display_name;
  std::optional<std::string> badge_label;
  std::string custom_graphql_api_url;
  std::string custom_studio_web_url;
  std::string custom_updater_manifest_url;
  std::string graphql_api_url;
  std::string studio_web_url;
  std::string updater_manifest_url;
  std::string teleop_log_level;
  bool operator==(const DesktopEnvironmentSettings&) const = default;
};

template <>
struct RecordFields<DesktopEnvironmentSettings> {
  using T = DesktopEnvironmentSettings;
  static constexpr std::string_view name = "DesktopEnvironmentSettings";
  static constexpr auto fields = std::make_tuple(
      field("environment", &T::environment), field("displayName", &T::display_name),
      field("badgeLabel", &T::badge_label), field("customGraphqlApiUrl", &T::custom_graphql_api_url),
      field("customStudioWebUrl", &T::custom_studio_web_url),
      field("customUpdaterManifestUrl", &T::custom_updater_manifest_url), field("graphqlApiUrl", &T::graphql_api_url),
      field("studioWebUrl", &T::studio_web_url), field("updaterManifestUrl", &T::updater_manifest_url),
      field("teleopLogLevel", &T::teleop_log_level));
};

// The `settings` argument of the save command; an absent or null value means "not given".
struct SaveDesktopEnvironmentSettingsRequest {
  std::string environment;
  std::optional<std::string> custom_graphql_api_url;
  std::optional<std::string> custom_studio_web_url;
  std::optional<std::string> custom_updater_manifest_url;
  std::optional<std::string> teleop_log_level;
};

template <>
struct RecordFields<SaveDesktopEnvironmentSettingsRequest> {
  using T = SaveDesktopEnvironmentSettingsRequest;
  static constexpr std::string_view name = "SaveDesktopEnvironmentSettingsRequest";
  static constexpr auto fields = std::make_tuple(
      field("environment", &T::environment), field("customGraphqlApiUrl", &T::custom_graphql_api_url),
      field("customStudioWebUrl", &T::custom_studio_web_url),
      field("customUpdaterManifestUrl", &T::custom_updater_manifest_url), field("teleopLogLevel", &T::teleop_log_level));
};

// The file's record (snake_case keys, written in this order).
struct PersistedDesktopEnvironmentSettings {
  std::string environment;
  std::string custom_graphql_api_url;
  std::string custom_studio_web_url;
  std::string custom_updater_manifest_url;
  std::string teleop_log_level;
};

namespace DesktopEnvironmentService {

// `desktop_environment.json` in the library cache's `settings`; fails only without a home.
PathResult settings_file_path();

// The settings stored at the path, or the defaults when nothing is there; nothing is written.
std::expected<DesktopEnvironmentSettings, std::string> get_settings_from_path(const std::filesystem::path& path);

// Strict reading of the file's text: a repeated key, null or a non-text value fails.
std::expected<PersistedDesktopEnvironmentSettings, std::string> parse_persisted(std::string_view text);
// The file's bytes: five keys in order, two-space indentation, no final line break.
std::expected<std::string, std::string> format_persisted(const PersistedDesktopEnvironmentSettings& settings);

DesktopEnvironmentSettings default_settings();
DesktopLocalUrls default_local_urls();
std::string default_teleop_log_level();
std::string default_local_desktop_studio_web_url();

DesktopEnvironmentSettings resolve_settings(DesktopEnvironment environment, const DesktopLocalUrls& custom,
                                            std::string teleop_log_level);

// Trimmed, "http://" added without "://", parsed as a browser would, http or https with a
// host, fragment dropped, every trailing "/" removed.
std::expected<std::string, std::string> normalize_url(std::string_view text);
// Absent or blank values take their local default; the first failure is returned.
std::expected<DesktopLocalUrls, std::string> normalize_local_urls(std::optional<std::string_view> graphql_api_url,
                                                                  std::optional<std::string_view> studio_web_url,
                                                                  std::optional<std::string_view> updater_manifest_url);
// "debug", "info", "warning" ("warn"), "error"; trimmed and lower-cased.
std::expected<std::string, std::string> normalize_teleop_log_level(std::string_view text);

// Validates the request (values it leaves out come from the current file, or the defaults
// when that cannot be read), writes the file and returns the settings now in effect.
std::expected<DesktopEnvironmentSettings, std::string> save_settings(const SaveDesktopEnvironmentSettingsRequest& request);
// Creates the directory, then replaces the file (mode 0600).
std::expected<void, std::string> save_settings_to_path(const std::filesystem::path& path,
                                                       const PersistedDesktopEnvironmentSettings& settings);

// The updater manifest address in effect, or the error of finding or reading the file.
std::expected<std::string, std::string> current_updater_manifest_url();

}  // namespace DesktopEnvironmentService

}  // namespace studio
