/*
 * Finds out whether a newer desktop release exists. The regular check picks a manifest URL,
 * fetches and parses the JSON, and compares its version with the running one; a failure on the way
 * becomes the status's error text. Versions are compared as three numbers, then as number lists of
 * any length, then as plain text. The debug check goes another way: it asks the registered
 * SelfUpdater and prints each step to standard output.
 */
#include "modules/setup/services/desktop_update_check.hpp"

#include <charconv>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "common/app_version.hpp"
#include "common/text.hpp"
#include "core/application.hpp"
#include "core/self_updater.hpp"
#include "modules/settings/services/desktop_environment_service.hpp"
#include "services/http/http_client.hpp"
#include "services/setup/lerobot_release_info.hpp"

namespace studio::DesktopUpdateService {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Accepts digits alone, without sign or blanks. A number beyond 64 bits, such as
// 18446744073709551616, gives null instead of wrapping round.
std::optional<std::uint64_t> parse_u64(std::string_view text) {
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (!is_digit(c)) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Keeps empty parts, so "1..2" gives "1", "" and "2"; parse_u64 refuses the empty one, and the
// text then does not count as a numeric version.
std::vector<std::string> split_dots(const std::string& text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    auto dot = text.find('.', start);
    parts.push_back(text.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return parts;
}

// A manifest that is no object, a missing key, a value of another type and a blank text all come
// back as null, so callers have one case to handle.
std::optional<std::string> trimmed_string(const Json& manifest, std::string_view key) {
  if (!manifest.is_object()) return std::nullopt;
  const Json* value = find_member(manifest, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  auto text = trim_unicode_whitespace(value->get<std::string>());
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace

std::string current_app_version() { return kAppVersion; }

std::string resolve_updater_manifest_url() {
  // The first source that has a value wins: the desktop environment setting, then the environment
  // variable, then the built-in default. A variable that is not valid UTF-8 is passed over.
  if (auto url = DesktopEnvironmentService::current_updater_manifest_url()) return *url;
  if (const char* value = std::getenv("TANDRELL_UPDATER_URL"); value != nullptr && is_valid_utf8(value))
    return value;
  return default_updater_manifest_url();
}

std::expected<Json, std::string> read_updater_manifest(const std::string& url) {
  auto request = HttpClient::document_request(url);
  request.timeouts.total = std::chrono::milliseconds(kManifestTimeout);
  auto response = HttpClient::send(request);
  if (!response)
    return std::unexpected(fmt::format("Failed to fetch updater manifest from {}: {}", url, response.error().cause));
  // A reply did arrive here but with a failing status, so the message carries that status instead
  // of a transport cause.
  if (!response->success())
    return std::unexpected(
        fmt::format("Updater manifest request to {} returned HTTP {}", url, response->status_text()));
  auto parsed = parse_json(response->body);
  if (!parsed) return std::unexpected(fmt::format("Failed to parse updater manifest from {}: {}", url, parsed.error()));
  return std::move(*parsed);
}

DesktopUpdateStatus update_status_from_manifest(const std::expected<Json, std::string>& manifest,
                                                const std::string& current_version) {
  DesktopUpdateStatus status;
  status.current_version = current_version;
  // With no manifest the status holds the current version and the error, and nothing is compared.
  if (!manifest) {
    status.error = manifest.error();
    return status;
  }
  status.target_version = trimmed_string(*manifest, "version");
  status.release_notes = trimmed_string(*manifest, "notes");
  if (status.target_version) {
    status.update_available = is_target_newer_version(current_version, *status.target_version);
    // The dereference cannot hit null: target_version is set only if the manifest is an object
    // with a string "version".
    const Json& raw = *find_member(*manifest, "version");
    const Json* force = find_member(*manifest, "force");
    // "force" counts only when it is a real boolean and the version was written without
    // surrounding blanks. With " 1.2.0 " the trimmed version is still compared, but the force flag
    // is not taken over.
    if (raw.get<std::string>() == *status.target_version && force != nullptr && force->is_boolean())
      status.force = force->get<bool>();
  }
  return status;
}

DesktopUpdateStatus desktop_update_check() {
  auto manifest = read_updater_manifest(resolve_updater_manifest_url());
  // The error goes to standard error as well as into the returned status.
  if (!manifest) std::fprintf(stderr, "%s\n", manifest.error().c_str());
  return update_status_from_manifest(manifest, current_app_version());
}

// Returns the first run of digits and dots, without trailing dots: "v1.2.3-beta" gives "1.2.3" and
// "release 2.0." gives "2.0". Text without a digit gives null.
std::optional<std::string> extract_version_core(std::string_view text) {
  auto trimmed = trim_unicode_whitespace(text);
  std::string_view rest = trimmed;
  if (rest.empty()) return std::nullopt;
  if (rest.front() == 'v' || rest.front() == 'V') rest.remove_prefix(1);
  auto first = rest.find_first_of("0123456789");
  if (first == std::string_view::npos) return std::nullopt;
  rest.remove_prefix(first);
  std::size_t end = 0;
  while (end < rest.size() && (is_digit(rest[end]) || rest[end] == '.')) ++end;
  // The run begins with a digit, so removing trailing dots cannot empty it.
  auto run = rest.substr(0, end);
  while (!run.empty() && run.back() == '.') run.remove_suffix(1);
  return std::string(run);
}

std::optional<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>> parse_simple_version(std::string_view text) {
  auto core = extract_version_core(text);
  if (!core) return std::nullopt;
  auto parts = split_dots(*core);
  if (parts.size() != 3) return std::nullopt;
  auto major = parse_u64(parts[0]), minor = parse_u64(parts[1]), patch = parse_u64(parts[2]);
  if (!major || !minor || !patch) return std::nullopt;
  return std::tuple{*major, *minor, *patch};
}

// Takes any number of parts, but one unreadable part makes the whole version null rather than
// shortening it.
std::optional<std::vector<std::uint64_t>> parse_numeric_version_segments(std::string_view text) {
  auto core = extract_version_core(text);
  if (!core) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (const auto& part : split_dots(*core)) {
    auto number = parse_u64(trim_unicode_whitespace(part));
    if (!number) return std::nullopt;
    numbers.push_back(*number);
  }
  if (numbers.empty()) return std::nullopt;
  return numbers;
}

bool is_target_newer_version(std::string_view current, std::string_view target) {
  auto a = parse_simple_version(current), b = parse_simple_version(target);
  // Tuples compare from the left and as numbers, so 1.10.0 is newer than 1.9.9. Suffixes were cut
  // off before, so 1.2.0-beta and 1.2.0 count as equal and neither is newer.
  if (a && b) return *b > *a;
  auto x = parse_numeric_version_segments(current), y = parse_numeric_version_segments(target);
  if (x && y) {
    for (std::size_t i = 0; i < std::max(x->size(), y->size()); ++i) {
      auto p = i < x->size() ? (*x)[i] : 0, q = i < y->size() ? (*y)[i] : 0;
      if (p != q) return q > p;
    }
    return false;
  }
  // If either side has no numeric reading, order cannot be told and any difference counts as
  // newer: "nightly" against "1.2.0" gives true.
  return trim_unicode_whitespace(current) != trim_unicode_whitespace(target);
}

// `obtain` supplies the check as a callable, so the messages and results here do not depend on an
// Application. Failing to get the updater and failing to check are reported with different
// prefixes.
std::expected<std::string, std::string> debug_check_updates(
    const std::function<std::expected<std::function<SelfUpdateCheck()>, std::string>()>& obtain) {
  std::printf("\xF0\x9F\x94\x8D Debug: Starting update check...\n");
  auto updater = obtain();
  if (!updater) {
    std::printf("\xE2\x9D\x8C Debug: Failed to get updater: %s\n", updater.error().c_str());
    return std::unexpected("Failed to get updater: " + updater.error());
  }
  std::printf("\xE2\x9C\x85 Debug: Updater obtained successfully, checking for updates...\n");
  auto result = (*updater)();
  if (!result) {
    std::printf("\xE2\x9D\x8C Debug: Update check failed: %s\n", result.error().c_str());
    std::printf("\xE2\x9D\x8C Debug: Error details: %s\n", debug_quoted(result.error()).c_str());
    return std::unexpected("Update check failed: " + result.error() +
                           "\n\nPossible causes:\n- Network connectivity issues\n- GitHub API rate limiting\n"
                           "- SSL certificate problems\n- Corporate firewall blocking requests\n"
                           "- Missing User-Agent headers");
  }
  // The check has three results: an error, handled above, an empty optional for no update, and a
  // version text.
  if (!*result) {
    std::printf("\xE2\x84\xB9\xEF\xB8\x8F Debug: No updates available\n");
    // Pushes the lines out at once, since standard output may be buffered when it is not a
    // terminal.
    std::fflush(stdout);
    return std::string("No updates available");
  }
  std::printf("\xF0\x9F\x8E\x89 Debug: Update found: %s\n", (*result)->c_str());
  std::fflush(stdout);
  return "Update found: " + **result;
}

std::expected<std::string, std::string> debug_check_updates(Application& app) {
  return debug_check_updates([&app]() -> std::expected<std::function<SelfUpdateCheck()>, std::string> {
    // The verdict is the installer's own: the updater the shell drives, not a second reading.
    auto updater = app.state<SelfUpdater>();
    if (!updater) return std::unexpected(std::string("no self-updater is registered"));
    // Captures the updater by value because the callable runs after this outer lambda has
    // returned. It passes errors on, keeps "no update" as an empty optional and reduces a found
    // update to its version.
    return [updater]() -> SelfUpdateCheck {
      auto found = updater->check();
      if (!found) return std::unexpected(found.error());
      if (!*found) return std::nullopt;
      return (*found)->version;
    };
  });
}

}  // namespace studio::DesktopUpdateService
