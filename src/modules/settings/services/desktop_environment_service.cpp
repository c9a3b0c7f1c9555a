/*
 * Decides which cloud addresses and log level the desktop uses, and keeps that choice in a JSON
 * file. Loading parses the file, validates it and resolves it into the full settings record;
 * saving merges a request with the stored values, validates, writes, and resolves the same way.
 * Custom addresses take effect only in the local environment, the other two using the built-in
 * ones. A missing file stands for production with default values.
 */
#include "modules/settings/services/desktop_environment_service.hpp"

#include <fmt/format.h>

#include "common/text.hpp"
#include "modules/settings/services/cloud_addresses.hpp"
#include "modules/settings/services/settings_file.hpp"
#include "modules/settings/services/web_url.hpp"

namespace studio {
namespace fs = std::filesystem;

// Several spellings lead to Local, and case and outer whitespace do not matter: " Dev " becomes
// "dev" and then Local. Since a save stores name(), it ends up in the file as "local".
std::expected<DesktopEnvironment, std::string> DesktopEnvironment::parse(std::string_view text) {
  std::string name = ascii_lowercase(trim_unicode_whitespace(text));
  if (name == "production") return DesktopEnvironment(Production);
  if (name == "staging") return DesktopEnvironment(Staging);
  if (name == "local" || name == "custom" || name == "dev" || name == "developer") return DesktopEnvironment(Local);
  return std::unexpected(fmt::format("Unknown desktop environment '{}'", name));
}

// This spelling goes into the settings file, so each one must stay readable by parse.
std::string_view DesktopEnvironment::name() const {
  switch (value_) {
    case Production: return "production";
    case Staging: return "staging";
    case Local: break;
  }
  return "local";
}

// Text for people only; parse does not accept all of it as a group to rely on, so store name()
// instead.
std::string_view DesktopEnvironment::display_name() const {
  switch (value_) {
    case Production: return "Production";
    case Staging: return "Staging";
    case Local: break;
  }
  return "Developer";
}

// Production has no badge, which is given as null and not as an empty string.
std::optional<std::string> DesktopEnvironment::badge_label() const {
  switch (value_) {
    case Production: return std::nullopt;
    case Staging: return "STAGING";
    case Local: break;
  }
  return "DEV MODE";
}

namespace DesktopEnvironmentService {

namespace {

constexpr std::string_view kFileName = "desktop_environment.json";

}  // namespace

PathResult settings_file_path() {
  auto cache = DirectoryService::get_lerobot_cache_dir();
  if (!cache) return std::unexpected(cache.error());
  return *cache / "settings" / kFileName;
}

// The configured host must be bare, because the scheme is put before it and the port after it
// here.
DesktopLocalUrls default_local_urls() {
  std::string host = built_in_cloud_addresses().local_development_host;
  return {
      .graphql_api_url = "http://" + host + ":5200/v1/graphql",
      .studio_web_url = "http://" + host + ":3000",
      .updater_manifest_url = "http://" + host + ":3000/latest.json",
  };
}

std::string default_teleop_log_level() { return "warning"; }

std::string default_local_desktop_studio_web_url() { return default_local_urls().studio_web_url; }

// Also serves as the fallback when a save finds the stored file unreadable.
DesktopEnvironmentSettings default_settings() {
  return resolve_settings(DesktopEnvironment::Production, default_local_urls(), default_teleop_log_level());
}

// Each address appears twice in the result: the custom ones echo the given values, and the plain
// ones are those in effect. In staging, for example, custom_studio_web_url holds the custom value
// while studio_web_url holds the staging origin. Nothing is validated here, so callers pass values
// already normalised.
DesktopEnvironmentSettings resolve_settings(DesktopEnvironment environment, const DesktopLocalUrls& custom,
                                            std::string teleop_log_level) {
  auto cloud = built_in_cloud_addresses();
  DesktopLocalUrls in_effect = custom;
  // These lists fill DesktopLocalUrls by position: GraphQL, studio web, updater manifest. All are
  // plain strings, so a swapped pair would still compile.
  if (environment == DesktopEnvironment::Production)
    in_effect = {cloud.production_api_origin + "/v1/graphql", cloud.production_studio_web_origin,
                 cloud.production_updater_manifest_url};
  else if (environment == DesktopEnvironment::Staging)
    in_effect = {cloud.staging_api_origin + "/v1/graphql", cloud.staging_studio_web_origin,
                 cloud.staging_updater_manifest_url};
  return {
      .environment = std::string(environment.name()),
      .display_name = std::string(environment.display_name()),
      .badge_label = environment.badge_label(),
      .custom_graphql_api_url = custom.graphql_api_url,
      .custom_studio_web_url = custom.studio_web_url,
      .custom_updater_manifest_url = custom.updater_manifest_url,
      .graphql_api_url = in_effect.graphql_api_url,
      .studio_web_url = in_effect.studio_web_url,
      .updater_manifest_url = in_effect.updater_manifest_url,
      .teleop_log_level = std::move(teleop_log_level),
  };
}

std::expected<std::string, std::string> normalize_url(std::string_view text) {
  std::string trimmed = trim_unicode_whitespace(text);
  if (trimmed.empty()) return std::unexpected(std::string("URL cannot be empty"));
  // Without a scheme, "lab-pc:3000" would be read as a URL whose scheme is "lab-pc", so http is
  // assumed before parsing.
  std::string candidate = trimmed.find("://") != std::string::npos ? trimmed : "http://" + trimmed;
  auto url = parse_web_url(candidate);
  if (!url) return std::unexpected(fmt::format("Invalid URL '{}': {}", trimmed, url.error()));
  // An explicit scheme is kept, so other kinds such as ftp have to be turned away here.
  if (url->scheme != "http" && url->scheme != "https") return std::unexpected(std::string("URL must use http or https"));
  if (!url->host || url->host->empty())
    return std::unexpected(std::string("URL must include a host or IP address"));
  // Callers append paths that begin with a slash, so trailing ones are removed.
  std::string out = url->serialize(false);
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

// An absent or blank address means its default, while a filled-in but invalid one is an error. The
// first failure ends the call, so no partly normalised set is returned.
std::expected<DesktopLocalUrls, std::string> normalize_local_urls(std::optional<std::string_view> graphql_api_url,
                                                                  std::optional<std::string_view> studio_web_url,
                                                                  std::optional<std::string_view> updater_manifest_url) {
  DesktopLocalUrls defaults = default_local_urls();
  // The fallback is normalised as well, so defaults and typed addresses end up in the same form.
  auto one = [](std::optional<std::string_view> value, const std::string& fallback) {
    if (!value || blank(*value)) return normalize_url(fallback);
    return normalize_url(*value);
  };
  auto graphql = one(graphql_api_url, defaults.graphql_api_url);
  if (!graphql) return std::unexpected(graphql.error());
  auto studio = one(studio_web_url, defaults.studio_web_url);
  if (!studio) return std::unexpected(studio.error());
  auto manifest = one(updater_manifest_url, defaults.updater_manifest_url);
  if (!manifest) return std::unexpected(manifest.error());
  return DesktopLocalUrls{*graphql, *studio, *manifest};
}

// Accepts "warn" as another spelling of "warning" and gives back the long form, so only four
// values reach the file and the settings record.
std::expected<std::string, std::string> normalize_teleop_log_level(std::string_view text) {
  std::string level = ascii_lowercase(trim_unicode_whitespace(text));
  if (level == "debug" || level == "info" || level == "warning" || level == "error") return level;
  if (level == "warn") return std::string("warning");
  return std::unexpected(
      fmt::format("Invalid teleop log level '{}'. Expected debug, info, warning, or error.", level));
}

// Reads the shape of the file only. Whether the environment, addresses and level make sense is
// checked by get_settings_from_path.
std::expected<PersistedDesktopEnvironmentSettings, std::string> parse_persisted(std::string_view text) {
  auto json = SettingsFile::parse(text);
  if (!json) return std::unexpected(json.error());
  if (!json->is_object()) 
    return std::unexpected(fmt::format("invalid type: {}, expected struct PersistedDesktopEnvironmentSettings",
                                       describe_json_value(*json)));
  // The loop below has a fallback for every key, so a missing environment must be caught before
  // it.
  if (count_key(*json, "environment") == 0) return std::unexpected(std::string("missing field `environment`"));
  PersistedDesktopEnvironmentSettings out;
  struct Member {
    std::string_view key;
    std::string PersistedDesktopEnvironmentSettings::*field;
    std::string fallback;
  };
  // The two empty address fallbacks are filled in later: normalize_local_urls takes a blank value
  // as a request for the default. The log level needs a real fallback, because a blank level is
  // refused.
  const Member members[] = {
      {"environment", &PersistedDesktopEnvironmentSettings::environment, ""},
      {"custom_graphql_api_url", &PersistedDesktopEnvironmentSettings::custom_graphql_api_url, ""},
      {"custom_studio_web_url", &PersistedDesktopEnvironmentSettings::custom_studio_web_url,
       default_local_desktop_studio_web_url()},
      {"custom_updater_manifest_url", &PersistedDesktopEnvironmentSettings::custom_updater_manifest_url, ""},
      {"teleop_log_level", &PersistedDesktopEnvironmentSettings::teleop_log_level, default_teleop_log_level()},
  };
  for (const auto& m : members) {
    auto value = SettingsFile::text_member(*json, m.key, m.fallback);
    if (!value) return std::unexpected(value.error());
    // Writes through the member pointer, so a new text field needs only another row in the table.
    out.*(m.field) = std::move(*value);
  }
  return out;
}

// The keys must match those read by parse_persisted. Each is written on every save, defaults
// included.
std::expected<std::string, std::string> format_persisted(const PersistedDesktopEnvironmentSettings& settings) {
  Json json = Json::object();
  json["environment"] = settings.environment;
  json["custom_graphql_api_url"] = settings.custom_graphql_api_url;
  json["custom_studio_web_url"] = settings.custom_studio_web_url;
  json["custom_updater_manifest_url"] = settings.custom_updater_manifest_url;
  json["teleop_log_level"] = settings.teleop_log_level;
  return SettingsFile::format(json);
}

// Only a missing file yields defaults. One that is damaged or holds unknown values is an error, so
// a wrong environment is not silently taken for production.
std::expected<DesktopEnvironmentSettings, std::string> get_settings_from_path(const fs::path& path) {
  if (!SettingsFile::exists(path)) return default_settings();
  auto text = SettingsFile::read_text(path);
  if (!text)
    return std::unexpected(
        fmt::format("Failed to read desktop environment settings {}: {}", debug_quoted(path_text(path)), text.error()));
  auto stored = parse_persisted(*text);
  if (!stored)
    return std::unexpected(fmt::format("Failed to parse desktop environment settings {}: {}",
                                       debug_quoted(path_text(path)), stored.error()));
  auto environment = DesktopEnvironment::parse(stored->environment);
  if (!environment) return std::unexpected(environment.error());
  // Production and staging never use the custom addresses, so a bad one there is not an error.
  DesktopLocalUrls custom = default_local_urls();
  // Stored addresses are looked at only here; in the other environments the result shows the
  // default ones as custom.
  if (*environment == DesktopEnvironment::Local) {
    auto urls = normalize_local_urls(stored->custom_graphql_api_url, stored->custom_studio_web_url,
                                     stored->custom_updater_manifest_url);
    if (!urls) return std::unexpected(urls.error());
    custom = *urls;
  }
  // Checked in every environment, unlike the addresses, so a bad level fails the load in
  // production too.
  auto level = normalize_teleop_log_level(stored->teleop_log_level);
  if (!level) return std::unexpected(level.error());
  return resolve_settings(*environment, custom, *level);
}

// The values are written as given, so they must be validated beforehand.
std::expected<void, std::string> save_settings_to_path(const fs::path& path,
                                                       const PersistedDesktopEnvironmentSettings& settings) {
  fs::path dir = path.parent_path();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec)
    return std::unexpected(fmt::format("Failed to create desktop environment settings directory {}: {}",
                                       debug_quoted(path_text(dir)), os_error_text(ec)));
  // Encoding comes before the replacement, so a value that cannot be encoded leaves the existing
  // file alone.
  auto bytes = format_persisted(settings);
  if (!bytes) return std::unexpected(fmt::format("Failed to encode desktop environment settings: {}", bytes.error()));
  auto written = SettingsFile::replace(path, *bytes);
  if (!written) {
    std::string_view what = written.error().step == SettingsFile::WriteStep::Secure
                                ? "Failed to secure desktop environment settings file"
                                : "Failed to write desktop environment settings";
    return std::unexpected(fmt::format("{} {}: {}", what, debug_quoted(path_text(path)), written.error().error));
  }
  return {};
}

// Fields absent from the request keep their stored values, apart from the environment, which is
// required. All checks come before the write, so a refused request changes nothing on disk.
std::expected<DesktopEnvironmentSettings, std::string> save_settings(const SaveDesktopEnvironmentSettingsRequest& request) {
  auto path = settings_file_path();
  if (!path) return std::unexpected(path.error());
  // A damaged file must not block the save that repairs it.
  auto current = get_settings_from_path(*path).value_or(default_settings());
  auto environment = DesktopEnvironment::parse(request.environment);
  if (!environment) return std::unexpected(environment.error());
  // Outside the local environment the request's addresses are ignored and the defaults are written
  // to the file.
  DesktopLocalUrls custom = default_local_urls();
  if (*environment == DesktopEnvironment::Local) {
    // An absent address keeps the stored one, but a blank one is passed on and becomes the
    // default. The views point into the request and the current settings, which both outlive the
    // call.
    auto given = [](const std::optional<std::string>& value, const std::string& stored) -> std::string_view {
      return value ? std::string_view(*value) : std::string_view(stored);
    };
    auto urls = normalize_local_urls(given(request.custom_graphql_api_url, current.custom_graphql_api_url),
                                     given(request.custom_studio_web_url, current.custom_studio_web_url),
                                     given(request.custom_updater_manifest_url, current.custom_updater_manifest_url));
    if (!urls) return std::unexpected(urls.error());
    custom = *urls;
  }
  // The stored level has already been normalised, so only a level from the request can fail here.
  auto level = normalize_teleop_log_level(request.teleop_log_level.value_or(current.teleop_log_level));
  if (!level) return std::unexpected(level.error());
  PersistedDesktopEnvironmentSettings persisted{
      .environment = std::string(environment->name()),
      .custom_graphql_api_url = custom.graphql_api_url,
      .custom_studio_web_url = custom.studio_web_url,
      .custom_updater_manifest_url = custom.updater_manifest_url,
      .teleop_log_level = *level,
  };
  if (auto saved = save_settings_to_path(*path, persisted); !saved) return std::unexpected(saved.error());
  // Resolved from the values just written, so the caller gets the new state without reading the
  // file again.
  return resolve_settings(*environment, custom, *level);
}

// Reads the file on each call, so a saved change of environment applies to the next caller. A
// damaged file is an error here, not a fall back to the production manifest.
std::expected<std::string, std::string> current_updater_manifest_url() {
  auto path = settings_file_path();
  if (!path) return std::unexpected(path.error());
  auto settings = get_settings_from_path(*path);
  if (!settings) return std::unexpected(settings.error());
  return settings->updater_manifest_url;
}

}  // namespace DesktopEnvironmentService

}  // namespace studio
