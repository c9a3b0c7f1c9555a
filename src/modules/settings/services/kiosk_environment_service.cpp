/*
 * Turns the kiosk's stored environment choice into the web and API addresses in effect, and into a
 * key that names storage for it. Reading goes from file text to a persisted record, then through
 * name parsing and address normalisation, and ends in resolve_settings(), which builds the full
 * view. Saving runs the same checks on a request before it writes, so a rejected request leaves
 * the stored file as it was. The storage key comes from that resolved view, not from the raw file.
 * The functions share no state in memory; the settings file is what links one call to the next.
 */
#include "modules/settings/services/kiosk_environment_service.hpp"

#include <fmt/format.h>

#include "common/text.hpp"
#include "modules/settings/services/cloud_addresses.hpp"
#include "modules/settings/services/settings_file.hpp"
#include "modules/settings/services/web_url.hpp"

namespace studio {
namespace fs = std::filesystem;

// The error quotes the trimmed, lower-cased name, not the text as given. "custom" is only an input
// spelling: it becomes Local, and name() then gives "local", which is what a save writes.
std::expected<KioskEnvironment, std::string> KioskEnvironment::parse(std::string_view text) {
  std::string name = ascii_lowercase(trim_unicode_whitespace(text));
  if (name == "production") return KioskEnvironment(Production);
  if (name == "staging") return KioskEnvironment(Staging);
  if (name == "local" || name == "custom") return KioskEnvironment(Local);
  return std::unexpected(fmt::format("Unknown kiosk environment '{}'", name));
}

// These strings go into the file and the resolved settings and are read back by parse(), so each
// must stay a spelling that parse() accepts.
std::string_view KioskEnvironment::name() const {
  switch (value_) {
    case Production: return "production";
    case Staging: return "staging";
    case Local: break;
  }
  return "local";
}

std::string_view KioskEnvironment::display_name() const {
  switch (value_) {
    case Production: return "Production";
    case Staging: return "Staging";
    case Local: break;
  }
  return "Local";
}

std::optional<std::string> KioskEnvironment::badge_label() const {
  switch (value_) {
    case Production: return std::nullopt;
    case Staging: return "Staging";
    case Local: break;
  }
  return "Local";
}

namespace KioskEnvironmentService {

namespace {

// Under another name, settings already saved would count as missing and reads would give the
// defaults.
constexpr std::string_view kFileName = "kiosk_environment.json";

std::string quoted(const fs::path& path) { return debug_quoted(path_text(path)); }

}  // namespace

// Only builds the path; the `settings` directory is created by save_settings_to_path().
PathResult settings_file_path() {
  auto cache = DirectoryService::get_lerobot_cache_dir();
  if (!cache) return std::unexpected(cache.error());
  return *cache / "settings" / kFileName;
}

// default_settings() uses these strings as they are, while normalize_local_urls() normalises them
// first. The two agree only while the strings are already in normalised form: scheme, host and
// port, with no path or trailing slash.
KioskLocalUrls default_local_urls() {
  std::string host = built_in_cloud_addresses().local_development_host;
  return {.app_base_url = "http://" + host + ":3000", .api_base_url = "http://" + host + ":5200"};
}

KioskEnvironmentSettings default_settings() { return resolve_settings(KioskEnvironment::Local, default_local_urls()); }

// The custom addresses are copied into the result even for production and staging, so a
// developer's addresses survive a switch to the cloud and back. Only app_base_url and api_base_url
// depend on the environment.
KioskEnvironmentSettings resolve_settings(KioskEnvironment environment, const KioskLocalUrls& custom) {
  auto cloud = built_in_cloud_addresses();
  KioskLocalUrls in_effect = custom;
  // The braces fill KioskLocalUrls by position, the app address first and the API address second,
  // so reordering its fields would swap them silently.
  if (environment == KioskEnvironment::Production)
    in_effect = {cloud.production_studio_web_origin, cloud.production_api_origin};
  else if (environment == KioskEnvironment::Staging)
    in_effect = {cloud.staging_studio_web_origin, cloud.staging_api_origin};
  return {
      .environment = std::string(environment.name()),
      .display_name = std::string(environment.display_name()),
      .badge_label = environment.badge_label(),
      .custom_app_base_url = custom.app_base_url,
      .custom_api_base_url = custom.api_base_url,
      .app_base_url = in_effect.app_base_url,
      .api_base_url = in_effect.api_base_url,
  };
}

std::expected<std::string, std::string> normalize_base_url(std::string_view text) {
  std::string trimmed = trim_unicode_whitespace(text);
  if (trimmed.empty()) return std::unexpected(std::string("Base URL cannot be empty"));
  // The test is for "://" and not just a colon, because "devbox:3000" would otherwise be read as a
  // URL whose scheme is "devbox".
  std::string candidate = trimmed.find("://") != std::string::npos ? trimmed : "http://" + trimmed;
  auto url = parse_web_url(candidate);
  if (!url) return std::unexpected(fmt::format("Invalid base URL '{}': {}", trimmed, url.error()));
  if (url->scheme != "http" && url->scheme != "https")
    return std::unexpected(std::string("Base URL must use http or https"));
  if (!url->host || url->host->empty())
    return std::unexpected(std::string("Base URL must include a host or IP address"));
  std::string out = url->scheme + "://" + *url->host;
  if (url->port) out += ":" + std::to_string(*url->port);
  return out;
}

// The app address is checked before the API address, so when both are bad only the app's error is
// reported.
std::expected<KioskLocalUrls, std::string> normalize_local_urls(std::optional<std::string_view> app_base_url,
                                                                std::optional<std::string_view> api_base_url) {
  KioskLocalUrls defaults = default_local_urls();
  // The fallback is normalised as well, so a default and a typed address end up in the same form.
  auto one = [](std::optional<std::string_view> value, const std::string& fallback) {
    if (!value || blank(*value)) return normalize_base_url(fallback);
    return normalize_base_url(*value);
  };
  auto app = one(app_base_url, defaults.app_base_url);
  if (!app) return std::unexpected(app.error());
  auto api = one(api_base_url, defaults.api_base_url);
  if (!api) return std::unexpected(api.error());
  return KioskLocalUrls{*app, *api};
}

// Only `environment` is required. The text {"environment":"local"} gives "local" and two empty
// addresses, which normalize_local_urls() later replaces with the defaults.
std::expected<PersistedKioskEnvironmentSettings, std::string> parse_persisted(std::string_view text) {
  auto json = SettingsFile::parse(text);
  if (!json) return std::unexpected(json.error());
  if (!json->is_object())
    return std::unexpected(fmt::format("invalid type: {}, expected struct PersistedKioskEnvironmentSettings",
                                       describe_json_value(*json)));
  // Checked before the loop because the loop passes "" for a missing key, which would hide that
  // the environment was never given.
  if (count_key(*json, "environment") == 0) return std::unexpected(std::string("missing field `environment`"));
  PersistedKioskEnvironmentSettings out;
  struct Member {
    std::string_view key;
    std::string PersistedKioskEnvironmentSettings::*field;
  };
  const Member members[] = {
      {"environment", &PersistedKioskEnvironmentSettings::environment},
      {"custom_app_base_url", &PersistedKioskEnvironmentSettings::custom_app_base_url},
      {"custom_api_base_url", &PersistedKioskEnvironmentSettings::custom_api_base_url},
  };
  for (const auto& m : members) {
    auto value = SettingsFile::text_member(*json, m.key, "");
    if (!value) return std::unexpected(value.error());
    out.*(m.field) = std::move(*value);
  }
  return out;
}

// The keys must match the ones parse_persisted() looks up, or a saved value would be lost on the
// next read.
std::expected<std::string, std::string> format_persisted(const PersistedKioskEnvironmentSettings& settings) {
  Json json = Json::object();
  json["environment"] = settings.environment;
  json["custom_app_base_url"] = settings.custom_app_base_url;
  json["custom_api_base_url"] = settings.custom_api_base_url;
  return SettingsFile::format(json);
}

// Only a missing file gives the defaults; one that can't be read, parsed or validated is an error,
// and falling back is left to the caller.
std::expected<KioskEnvironmentSettings, std::string> get_settings_from_path(const fs::path& path) {
  if (!SettingsFile::exists(path)) return default_settings();
  auto text = SettingsFile::read_text(path);
  if (!text)
    return std::unexpected(fmt::format("Failed to read kiosk environment settings {}: {}", quoted(path), text.error()));
  auto stored = parse_persisted(*text);
  if (!stored)
    return std::unexpected(
        fmt::format("Failed to parse kiosk environment settings {}: {}", quoted(path), stored.error()));
  auto environment = KioskEnvironment::parse(stored->environment);
  if (!environment) return std::unexpected(environment.error());
  auto urls = normalize_local_urls(stored->custom_app_base_url, stored->custom_api_base_url);
  if (!urls) return std::unexpected(urls.error());
  return resolve_settings(*environment, *urls);
}

// A directory that already exists is not an error. The error_code overload lets a failure come
// back as a message instead of an exception.
std::expected<void, std::string> save_settings_to_path(const fs::path& path,
                                                       const PersistedKioskEnvironmentSettings& settings) {
  fs::path dir = path.parent_path();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec)
    return std::unexpected(fmt::format("Failed to create kiosk environment settings directory {}: {}", quoted(dir),
                                       os_error_text(ec)));
  // Encoded before the file is touched, so an encoding failure leaves the existing settings in
  // place.
  auto bytes = format_persisted(settings);
  if (!bytes) return std::unexpected(fmt::format("Failed to encode kiosk environment settings: {}", bytes.error()));
  auto written = SettingsFile::replace(path, *bytes);
  if (!written) {
    std::string_view what = written.error().step == SettingsFile::WriteStep::Secure
                                ? "Failed to secure kiosk environment settings file"
                                : "Failed to write kiosk environment settings";
    return std::unexpected(fmt::format("{} {}: {}", what, quoted(path), written.error().error));
  }
  return {};
}

std::expected<KioskEnvironmentSettings, std::string> save_settings(const SaveKioskEnvironmentSettingsRequest& request) {
  auto path = settings_file_path();
  if (!path) return std::unexpected(path.error());
  // A damaged file must not block the save that repairs it.
  auto current = get_settings_from_path(*path).value_or(default_settings());
  auto environment = KioskEnvironment::parse(request.environment);
  if (!environment) return std::unexpected(environment.error());
  auto urls = normalize_local_urls(request.custom_app_base_url.value_or(current.custom_app_base_url),
                                   request.custom_api_base_url.value_or(current.custom_api_base_url));
  if (!urls) return std::unexpected(urls.error());
  PersistedKioskEnvironmentSettings persisted{
      .environment = std::string(environment->name()),
      .custom_app_base_url = urls->app_base_url,
      .custom_api_base_url = urls->api_base_url,
  };
  if (auto saved = save_settings_to_path(*path, persisted); !saved) return std::unexpected(saved.error());
  return resolve_settings(*environment, *urls);
}

// Example: "My_Host--01." gives "my-host-01". The underscore becomes a dash, the double dash
// shrinks to one, and the dash left by the final dot is cut off.
std::string slugify_storage_segment(std::string_view text) {
  std::string out;
  bool last_was_dash = false;
  for (unsigned char c : text) {
    if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
      last_was_dash = false;
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out.push_back(static_cast<char>(c));
      last_was_dash = false;
    } else if (!last_was_dash) {
      // Each byte of a multi-byte character lands here too; the run still gives one dash.
      out.push_back('-');
      last_was_dash = true;
    }
  }
  // Empty text or text with no letter or digit stops here; substr() would throw on a start of
  // npos.
  std::size_t start = out.find_first_not_of('-');
  if (start == std::string::npos) return "";
  std::size_t end = out.find_last_not_of('-');
  return out.substr(start, end - start + 1);
}

std::expected<std::string, std::string> storage_url_segment(std::string_view text) {
  auto url = parse_web_url(text);
  if (!url) return std::unexpected(fmt::format("Invalid local kiosk environment URL '{}': {}", text, url.error()));
  std::string scheme = ascii_lowercase(url->scheme);
  if (!url->host) return std::unexpected(std::string("Local kiosk environment URL must include a host"));
  auto port = url->port ? url->port : default_port_of(scheme);
  if (!port) return std::unexpected(std::string("Local kiosk environment URL must include a port"));
  return fmt::format("{}-{}-{}", slugify_storage_segment(scheme), slugify_storage_segment(*url->host), *port);
}

// A missing file is not an error here: the key is then built from the local default addresses.
std::expected<std::string, std::string> current_storage_key() {
  auto path = settings_file_path();
  if (!path) return std::unexpected(path.error());
  auto settings = get_settings_from_path(*path);
  if (!settings) return std::unexpected(settings.error());
  return storage_key_of(*settings);
}

std::expected<std::string, std::string> storage_key_of(const KioskEnvironmentSettings& settings) {
  auto environment = KioskEnvironment::parse(settings.environment);
  if (!environment) return std::unexpected(environment.error());
  if (*environment == KioskEnvironment::Production) return std::string("production");
  if (*environment == KioskEnvironment::Staging) return std::string("staging");
  // Normalised again because a caller may pass settings it built itself; a trailing slash or path
  // then makes no difference to the key.
  auto app = normalize_base_url(settings.custom_app_base_url);
  if (!app) return std::unexpected(app.error());
  auto api = normalize_base_url(settings.custom_api_base_url);
  if (!api) return std::unexpected(api.error());
  auto app_segment = storage_url_segment(*app);
  if (!app_segment) return std::unexpected(app_segment.error());
  auto api_segment = storage_url_segment(*api);
  if (!api_segment) return std::unexpected(api_segment.error());
  return fmt::format("local-app-{}-api-{}", *app_segment, *api_segment);
}

}  // namespace KioskEnvironmentService

}  // namespace studio
