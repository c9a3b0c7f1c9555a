/*
 * Finds out which release of the library fork is installed and which is the newest on offer. The
 * installed side comes from git in the fork's folder or from a JSON marker file, the offered side
 * from the downloaded updater manifest or tag listing. persist_current_lerobot_marker merges these
 * sources into the marker, so the release stays known for a fork without git data. Tag names from
 * the listing and from git pass through the same version parser and selection, and the newest
 * listed tag is kept in a timed cache.
 */
#include "services/setup/lerobot_release_info.hpp"

#include <charconv>
#include <cstdlib>
#include <iostream>
#include <sstream>

#include "common/file_io.hpp"
#include "common/replace_file.hpp"
#include "common/text.hpp"
#include "core/application.hpp"
#include "services/process/program_runner.hpp"
#include "services/setup/desktop_runtime_layout.hpp"
#include "services/setup/kiosk_release_tags.hpp"

#ifndef STUDIO_PRODUCTION_UPDATER_MANIFEST_URL
// Applies only when the build defines no address of its own; at run time TANDRELL_UPDATER_URL
// takes precedence over either. The tags address below works the same way with
// TANDRELL_LEROBOT_TAGS_URL.
#define STUDIO_PRODUCTION_UPDATER_MANIFEST_URL "https://cdn.halvex.com/updater/latest.json"
#endif
#ifndef STUDIO_LEROBOT_TAGS_URL
#define STUDIO_LEROBOT_TAGS_URL "https://api.github.com/repos/halvex-forge/lerobot-halvex/tags?per_page=100"
#endif

namespace studio {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kHalvexPrefix = "halvex/";
constexpr std::string_view kZipPrefix = "lerobot-halvex_halvex-";
constexpr std::string_view kZipSuffix = ".zip";

struct LerobotModuleManifest {
  std::optional<std::string> commit;
  std::optional<std::string> tag;
  std::optional<std::string> zip_url;
};
struct ModulesManifest {
  std::optional<LerobotModuleManifest> lerobot_halvex;
};
struct UpdaterManifest {
  std::optional<ModulesManifest> modules;
};

}  // namespace

// A specialisation has to stand in a namespace enclosing its template, so the unnamed namespace is
// closed for these three and opened again below.
template <>
struct RecordFields<LerobotModuleManifest> {
  static constexpr std::string_view name = "LerobotModuleManifest";
  static constexpr auto fields =
      std::make_tuple(field("commit", &LerobotModuleManifest::commit), field("tag", &LerobotModuleManifest::tag),
                      field("zip_url", &LerobotModuleManifest::zip_url));
};
template <>
struct RecordFields<ModulesManifest> {
  static constexpr std::string_view name = "ModulesManifest";
  static constexpr auto fields = std::make_tuple(field("lerobot-halvex", &ModulesManifest::lerobot_halvex));
};
template <>
struct RecordFields<UpdaterManifest> {
  static constexpr std::string_view name = "UpdaterManifest";
  static constexpr auto fields = std::make_tuple(field("modules", &UpdaterManifest::modules));
};

namespace {

std::optional<std::uint64_t> parse_number(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The text is all digits here, so what fails is a number too large for 64 bits, such as
  // 18446744073709551616.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Standard output of a git query in the fork checkout, or nullopt. An unpacked fork has no
// .git of its own, and git would answer for whatever work tree holds the data folder.
std::optional<std::string> git_output(Application& app, std::vector<std::string> args) {
  auto dir = LocalSetupService::resolve_lerobot_dir(app);
  if (!dir || !KioskUpdateService::is_own_git_checkout(*dir)) return std::nullopt;
  RunOptions options;
  options.spawn.argv = {"git"};
  options.spawn.argv.insert(options.spawn.argv.end(), args.begin(), args.end());
  options.spawn.cwd = *dir;
  auto output = ProgramRunner::run(std::move(options));
  if (!output || !output->status.success()) return std::nullopt;
  return lossy_utf8(output->stdout_text);
}

std::string env_or(const char* name, std::string fallback) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::move(fallback);
}

}  // namespace

std::string default_updater_manifest_url() { return STUDIO_PRODUCTION_UPDATER_MANIFEST_URL; }
std::string default_lerobot_tags_url() { return STUDIO_LEROBOT_TAGS_URL; }

// Accepts exactly three numbers after the prefix and an optional v: with prefix "halvex/", the tag
// "halvex/v1.2.3" gives 1, 2, 3. Suffixes are refused, so "halvex/1.2.3-rc1" fails at its third
// part and such a pre-release is never chosen as newest.
std::optional<SemanticVersion> LocalSetupService::parse_prefixed_semver(std::string_view tag,
                                                                        std::string_view prefix) {
  std::string trimmed = trim_unicode_whitespace(tag);
  std::string_view rest = trimmed;
  if (!rest.starts_with(prefix)) return std::nullopt;
  rest.remove_prefix(prefix.size());
  if (rest.starts_with('v')) rest.remove_prefix(1);
  std::optional<std::uint64_t> parts[3];
  for (int i = 0; i < 3; ++i) {
    auto dot = rest.find('.');
    if ((dot == std::string_view::npos) != (i == 2)) return std::nullopt;
    parts[i] = parse_number(rest.substr(0, dot));
    if (!parts[i]) return std::nullopt;
    rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
  }
  return SemanticVersion{*parts[0], *parts[1], *parts[2]};
}

std::optional<SemanticVersion> LocalSetupService::parse_halvex_semver(std::string_view tag) {
  return parse_prefixed_semver(tag, kHalvexPrefix);
}

std::optional<LatestLerobotTagInfo> LocalSetupService::select_latest_prefixed_tag(
    std::vector<LatestLerobotTagInfo> tags, std::string_view prefix) {
  std::optional<LatestLerobotTagInfo> best;
  std::optional<SemanticVersion> best_version;
  for (auto& tag : tags) {
    std::string name = trim_unicode_whitespace(tag.name);
    auto version = parse_prefixed_semver(name, prefix);
    if (!version) continue;
    // Strictly greater, so of two tags with the same version, such as "halvex/1.2.0" and
    // "halvex/v1.2.0", the one listed first stays.
    if (!best_version || *version > *best_version) {
      best = LatestLerobotTagInfo{std::move(name), std::move(tag.commit)};
      best_version = version;
    }
  }
  return best;
}

std::optional<LatestLerobotTagInfo> LocalSetupService::select_latest_halvex_tag(std::vector<LatestLerobotTagInfo> tags) {
  return select_latest_prefixed_tag(std::move(tags), kHalvexPrefix);
}

// Takes abbreviated and full SHA-1 hashes and lower-cases them, so equal hashes compare equal as
// text. A tag name sitting in a commit field is turned away: "halvex/1.2.3" has an allowed length
// of 12 but is not hexadecimal.
std::optional<std::string> LocalSetupService::normalize_git_commit_sha(std::string_view text) {
  std::string trimmed = trim_unicode_whitespace(text);
  if (trimmed.size() < 7 || trimmed.size() > 40) return std::nullopt;
  for (char c : trimmed)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
  return ascii_lowercase(trimmed);
}

std::optional<std::string> LocalSetupService::lerobot_tag_from_zip_url(std::string_view url) {
  // Query and fragment go first, because a slash inside them would mislead the search for the file
  // name.
  url = url.substr(0, url.find_first_of("?#"));
  std::string_view file = url.substr(url.rfind('/') == std::string_view::npos ? 0 : url.rfind('/') + 1);
  if (file.size() < kZipPrefix.size() + kZipSuffix.size() || !file.starts_with(kZipPrefix) ||
      !file.ends_with(kZipSuffix))
    return std::nullopt;
  // For "lerobot-halvex_halvex-1.2.3.zip", 31 characters less 22 and 4 leave the 5 of "1.2.3",
  // which becomes the tag "halvex/1.2.3".
  std::string_view version = file.substr(kZipPrefix.size(), file.size() - kZipPrefix.size() - kZipSuffix.size());
  std::string tag = trim_unicode_whitespace(std::string(kHalvexPrefix) + std::string(version));
  if (!parse_halvex_semver(tag)) return std::nullopt;
  return tag;
}

// Accepts a bare array or one wrapped in objects under "tags", at any depth; other shapes give an
// empty list. Entries may be plain strings, objects with "name" and perhaps commit.sha, or objects
// with "tag"; unusable entries are skipped without failing the rest.
std::vector<LatestLerobotTagInfo> LocalSetupService::extract_tag_infos_from_value(const Json& value) {
  const Json* list = &value;
  static const Json kEmpty = Json::array();
  while (list->is_object()) {
    const Json* tags = find_member(*list, "tags");
    list = tags ? tags : &kEmpty;
  }
  std::vector<LatestLerobotTagInfo> out;
  if (!list->is_array()) return out;
  for (const auto& item : *list) {
    if (item.is_string()) {
      std::string name = trim_unicode_whitespace(item.get<std::string>());
      if (!name.empty()) out.push_back({std::move(name), std::nullopt});
      continue;
    }
    if (!item.is_object()) continue;
    if (const Json* name = find_member(item, "name"); name && name->is_string()) {
      std::string trimmed = trim_unicode_whitespace(name->get<std::string>());
      if (trimmed.empty()) continue;
      std::optional<std::string> commit;
      // A malformed hash keeps the tag, only without its commit.
      if (const Json* c = find_member(item, "commit"); c && c->is_object())
        if (const Json* sha = find_member(*c, "sha"); sha && sha->is_string())
          commit = normalize_git_commit_sha(sha->get<std::string>());
      out.push_back({std::move(trimmed), std::move(commit)});
    } else if (const Json* tag = find_member(item, "tag"); tag && tag->is_string()) {
      std::string trimmed = trim_unicode_whitespace(tag->get<std::string>());
      if (!trimmed.empty()) out.push_back({std::move(trimmed), std::nullopt});
    }
  }
  return out;
}

// A missing, unreadable or malformed marker comes out as nullopt in each case, so callers cannot
// tell these apart.
std::optional<LerobotCommitMarker> LocalSetupService::read_current_lerobot_marker(Application& app) {
  auto app_data = app.app_data_dir();
  if (!app_data) return std::nullopt;
  auto text = read_whole_file(*app_data / "setup" / "lerobot_halvex_commit.json");
  if (!text) return std::nullopt;
  auto json = parse_json(*text);
  if (!json) return std::nullopt;
  auto marker = read_json<LerobotCommitMarker>(*json);
  if (!marker) return std::nullopt;
  return *marker;
}

std::optional<std::string> LocalSetupService::read_current_lerobot_tag_marker(Application& app) {
  auto marker = read_current_lerobot_marker(app);
  if (!marker) return std::nullopt;
  if (marker->tag) return marker->tag;
  // The commit field may itself hold a tag, as persist_current_lerobot_marker writes it there when
  // it knows no commit; this covers a marker whose tag field is absent.
  std::string commit = trim_unicode_whitespace(marker->commit);
  if (commit.starts_with(kHalvexPrefix)) return commit;
  return std::nullopt;
}

// HEAD can carry several tags or none. Names outside the release pattern are ignored and the
// highest version wins; with none left the result is nullopt.
std::optional<std::string> LocalSetupService::read_current_lerobot_git_tag(Application& app) {
  auto output = git_output(app, {"tag", "--points-at", "HEAD"});
  if (!output) return std::nullopt;
  std::vector<LatestLerobotTagInfo> tags;
  std::istringstream lines(*output);
  for (std::string line; std::getline(lines, line);) {
    std::string trimmed = trim_unicode_whitespace(line);
    if (!trimmed.empty()) tags.push_back({std::move(trimmed), std::nullopt});
  }
  auto latest = select_latest_halvex_tag(std::move(tags));
  if (!latest) return std::nullopt;
  return latest->name;
}

std::optional<std::string> LocalSetupService::read_current_lerobot_git_commit(Application& app) {
  auto output = git_output(app, {"rev-parse", "HEAD"});
  if (!output) return std::nullopt;
  std::string trimmed = trim_unicode_whitespace(*output);
  if (trimmed.empty()) return std::nullopt;
  return normalize_git_commit_sha(trimmed);
}

// read_current_lerobot_marker looks under "setup" in the application data folder, so setup_dir
// must be that folder for the marker to be found again.
std::expected<void, std::string> LocalSetupService::write_current_lerobot_commit_with_tag(
    const fs::path& setup_dir, std::string_view commit, std::optional<std::string_view> tag) {
  LerobotCommitMarker marker{std::string(commit), tag ? std::optional<std::string>(*tag) : std::nullopt};
  std::string text;
  try {
    text = write_json(marker).dump(2);
  } catch (const std::exception& e) {
    return std::unexpected("Failed to serialize commit marker: " + json_error_text(e));
  }
  auto written = replace_file(setup_dir / "lerobot_halvex_commit.json", text);
  if (!written) return std::unexpected("Failed to write commit marker: " + os_error_text(written.error().error));
  return {};
}

void LocalSetupService::persist_current_lerobot_marker(const fs::path& setup_dir, Application& app,
                                                       const std::optional<std::string>& zip_url) {
  auto manifest = read_manifest_lerobot_release_info();
  std::optional<ManifestLerobotReleaseInfo> entry = manifest ? *manifest : std::nullopt;
  auto tag_marker = read_current_lerobot_tag_marker(app);
  auto marker = read_current_lerobot_marker(app);
  // Yields nothing when the old marker holds a tag in place of a commit, which lets the manifest's
  // commit take over below.
  std::optional<std::string> marker_commit = marker ? normalize_git_commit_sha(marker->commit) : std::nullopt;

  std::optional<std::string> tag = read_current_lerobot_git_tag(app);
  if (!tag && zip_url) tag = lerobot_tag_from_zip_url(*zip_url);
  if (!tag) tag = tag_marker;
  if (!tag && entry) tag = entry->tag;

  // Empty when the fork was unpacked from an archive, since git_output refuses a folder without
  // its own checkout.
  std::optional<std::string> commit = read_current_lerobot_git_commit(app);
  // After an archive install an older marker's or the manifest's commit would describe
  // something else than what was just unpacked.
  if (!commit && !zip_url) {
    commit = marker_commit;
    if (!commit && entry) commit = entry->commit;
  }

  // With no commit the tag fills both fields, and with neither known the old marker stays
  // untouched. Write errors are dropped, as this function has no way to report them.
  if (commit) (void)write_current_lerobot_commit_with_tag(setup_dir, *commit, tag);
  else if (tag) (void)write_current_lerobot_commit_with_tag(setup_dir, *tag, *tag);
}

// Three outcomes: an error for a failed download or bad JSON, an empty optional when the manifest
// does not mention the module, otherwise the entry with whichever fields were usable.
std::expected<std::optional<ManifestLerobotReleaseInfo>, std::string>
LocalSetupService::read_manifest_lerobot_release_info() {
  std::string url = env_or("TANDRELL_UPDATER_URL", default_updater_manifest_url());
  auto response = HttpClient::send(HttpClient::document_request(url));
  if (!response) return std::unexpected("Failed to download updater manifest: " + response.error().cause);
  if (!response->success())
    return std::unexpected("Updater manifest download failed (" + response->status_text() + "): " + url);
  auto json = parse_json(response->body);
  if (!json) return std::unexpected("Invalid updater manifest JSON: " + json.error());
  auto manifest = read_json<UpdaterManifest>(*json);
  if (!manifest) return std::unexpected("Invalid updater manifest JSON: " + manifest.error());
  if (!manifest->modules || !manifest->modules->lerobot_halvex) return std::optional<ManifestLerobotReleaseInfo>{};
  const auto& module = *manifest->modules->lerobot_halvex;
  ManifestLerobotReleaseInfo info;
  if (module.tag) {
    std::string tag = trim_unicode_whitespace(*module.tag);
    // A tag outside the fork's prefix is left out rather than failing the manifest; its version
    // number is not checked here.
    if (tag.starts_with(kHalvexPrefix)) info.tag = std::move(tag);
  }
  if (module.commit) info.commit = normalize_git_commit_sha(*module.commit);
  if (module.zip_url) {
    std::string zip = trim_unicode_whitespace(*module.zip_url);
    if (!zip.empty()) info.zip_url = std::move(zip);
  }
  return std::optional<ManifestLerobotReleaseInfo>(std::move(info));
}

LatestTagResult LocalSetupService::fetch_latest_lerobot_tag_from_api() {
  std::string url = env_or("TANDRELL_LEROBOT_TAGS_URL", default_lerobot_tags_url());
  auto response = HttpClient::send(HttpClient::document_request(url, {{"User-Agent", "HalvexStudio/lerobot-tag-check"}}));
  if (!response) return std::unexpected("Failed to download lerobot tags: " + response.error().cause);
  if (!response->success())
    return std::unexpected("Lerobot tag request failed (" + response->status_text() + "): " + url);
  auto json = parse_json(response->body);
  if (!json) return std::unexpected("Invalid lerobot tags payload: " + json.error());
  // A listing without a release tag is a success holding no value, which the cache stores like any
  // other answer.
  return select_latest_halvex_tag(extract_tag_infos_from_value(*json));
}

LerobotTagCache::LerobotTagCache(Fetch fetch, Clock clock) : fetch_(std::move(fetch)), clock_(std::move(clock)) {}

std::optional<LatestLerobotTagInfo> LerobotTagCache::lookup() {
  auto now = clock_();
  std::lock_guard lock(mutex_);
  if (entry_ && now - entry_->taken_at <= kMaxAge) return entry_->latest;
  // The lock is held during the download, so callers arriving meanwhile wait and then find the new
  // entry instead of downloading again. After a failure nothing is stored and the outdated entry
  // is not handed out, so the next lookup tries again.
  auto fetched = fetch_();
  if (!fetched) {
    std::cerr << "[setup] Failed to resolve latest lerobot tag: " << fetched.error() << std::endl;
    return std::nullopt;
  }
  entry_ = Entry{*fetched, now};
  return *fetched;
}

// Gives the cache a default constructor tied to the live listing, so it can be obtained by type
// alone below.
LatestLerobotTagCache::LatestLerobotTagCache()
    : LerobotTagCache([] { return LocalSetupService::fetch_latest_lerobot_tag_from_api(); }) {}

// nullopt stands for a failed listing as well as one without a release tag; only the failure is
// logged.
std::optional<LatestLerobotTagInfo> LocalSetupService::cached_latest_lerobot_tag(Application& app) {
  return app.states().obtain<LatestLerobotTagCache>()->lookup();
}

}  // namespace studio
