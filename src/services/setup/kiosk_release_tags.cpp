/*
 * Finds the newest release tag in a repository's tag listing and tells whether a checkout already
 * contains a given commit. A cached lookup asks its KioskTagCache, which on a miss runs one HTTP
 * fetch; the JSON answer is flattened into candidates and the newest with the prefix is picked.
 * Failures come back as text, while finding no tag is a success. The git checks use no cache.
 */
#include "services/setup/kiosk_release_tags.hpp"

#include <cctype>
#include <cstdlib>

#include "common/text.hpp"
#include "core/application.hpp"
#include "services/setup/kiosk_remote_check.hpp"
#include "services/http/http_client.hpp"

#ifndef STUDIO_KIOSK_APP_TAGS_URL
// One request is made and no further page is asked for, so at most the first 100 tags of the
// listing become candidates.
#define STUDIO_KIOSK_APP_TAGS_URL "https://api.github.com/repos/halvex-forge/tandrell-desktop/tags?per_page=100"
#endif
#ifndef STUDIO_KIOSK_LEROBOT_TAGS_URL
#define STUDIO_KIOSK_LEROBOT_TAGS_URL "https://api.github.com/repos/halvex-forge/lerobot-halvex/tags?per_page=100"
#endif

namespace studio {
namespace fs = std::filesystem;

namespace {

// A variable set to nothing gives an empty string, not nullopt; resolve_prefix_env tests for that
// itself.
std::optional<std::string> env_text(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> trimmed_non_blank(const Json& value) {
  std::string text = trim_unicode_whitespace(value.get<std::string>());
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace

KioskTagCache::KioskTagCache(Clock clock) : clock_(std::move(clock)) {}

KioskTagResult KioskTagCache::resolve(const std::function<KioskTagResult()>& fetch) {
  // Read before the lock, so waiting for another caller's fetch does not age the answer. If a
  // fetch begins at 0 s and a second caller arrives at 10 s, that caller compares 10 with 300
  // however long the fetch takes.
  auto began = clock_();
  std::lock_guard lock(mutex_);
  if (entry_ && began - entry_->fetched_at <= kMaxAge) return entry_->tag;
  // Runs under the non-recursive mutex, so `fetch` must not call back into this cache. On failure
  // the expired entry stays and the next call tries again.
  auto fetched = fetch();
  if (fetched) entry_ = Entry{*fetched, began};
  return fetched;
}

void KioskTagCache::replace(std::optional<LatestTagInfo> tag) {
  auto now = clock_();
  std::lock_guard lock(mutex_);
  // An empty `tag` is stored as a fresh "no tag" answer; it does not clear the cache.
  entry_ = Entry{std::move(tag), now};
}

namespace KioskUpdateService {

std::string default_app_tags_url() { return STUDIO_KIOSK_APP_TAGS_URL; }
std::string default_library_tags_url() { return STUDIO_KIOSK_LEROBOT_TAGS_URL; }

std::string resolve_prefix_env(std::string_view variable, std::string_view fallback) {
  auto value = env_text(variable);
  if (!value) return std::string(fallback);
  std::string trimmed = trim_unicode_whitespace(*value);
  return trimmed.empty() ? std::string(fallback) : trimmed;
}

std::optional<SemanticVersion> parse_prefixed_semver(std::string_view tag, std::string_view prefix) {
  return LocalSetupService::parse_prefixed_semver(tag, prefix);
}

std::optional<LatestTagInfo> select_latest_prefixed_tag(std::vector<LatestTagInfo> candidates,
                                                         std::string_view prefix) {
  return LocalSetupService::select_latest_prefixed_tag(std::move(candidates), prefix);
}

std::vector<LatestTagInfo> extract_tag_refs_from_value(const Json& value) {
  static const Json kNone;
  const Json* list = &value;
  // {"tags": {"tags": ["kiosk/1.2.0"]}} is unwrapped twice and gives one candidate. An object
  // without "tags" leads to the static null value, neither object nor array, so the loop ends and
  // the result is empty.
  while (list->is_object()) {
    const Json* tags = find_member(*list, "tags");
    list = tags ? tags : &kNone;
  }
  std::vector<LatestTagInfo> out;
  if (!list->is_array()) return out;
  for (const auto& item : *list) {
    if (item.is_string()) {
      if (auto name = trimmed_non_blank(item)) out.push_back({std::move(*name), std::nullopt});
      continue;
    }
    if (!item.is_object()) continue;
    if (const Json* name = find_member(item, "name"); name && name->is_string()) {
      auto trimmed = trimmed_non_blank(*name);
      // A blank "name" drops the item; "tag" is read only when "name" is absent or not a string.
      if (!trimmed) continue;
      std::optional<std::string> commit;
      if (const Json* c = find_member(item, "commit"); c && c->is_object())
        if (const Json* sha = find_member(*c, "sha"); sha && sha->is_string()) commit = trimmed_non_blank(*sha);
      out.push_back({std::move(*trimmed), std::move(commit)});
    } else if (const Json* tag = find_member(item, "tag"); tag && tag->is_string()) {
      if (auto trimmed = trimmed_non_blank(*tag)) out.push_back({std::move(*trimmed), std::nullopt});
    }
  }
  return out;
}

KioskTagResult fetch_latest_tag_from_api(std::string_view variable, std::string_view default_url,
                                         std::string_view prefix) {
  std::string url = env_text(variable).value_or(std::string(default_url));
  std::string name(variable);
  auto response = HttpClient::send(HttpClient::document_request(url, {{"User-Agent", "HalvexStudio/kiosk-tag-check"}}));
  if (!response) return std::unexpected("Failed to download tags from " + name + ": " + response.error().cause);
  if (!response->success())
    return std::unexpected("Tag request failed for " + name + " (" + response->status_text() + "): " + url);
  auto json = parse_json(response->body);
  if (!json) return std::unexpected("Invalid tag payload for " + name + ": " + json.error());
  return select_latest_prefixed_tag(extract_tag_refs_from_value(*json), prefix);
}

KioskTagResult resolve_latest_tag_cached(KioskTagCache& cache, std::string_view variable,
                                         std::string_view default_url, std::string_view prefix) {
  // A hit ignores the variable, address and prefix, so one cache must serve one listing and one
  // prefix.
  return cache.resolve([&] { return fetch_latest_tag_from_api(variable, default_url, prefix); });
}

bool is_own_git_checkout(const fs::path& dir) {
  std::error_code ec;
  // `.git` is a folder or, in a submodule, usually a file, so only its existence is tested.
  return fs::is_directory(dir, ec) && fs::exists(dir / ".git", ec);
}

std::optional<bool> head_contains_commit(const fs::path& dir, std::string_view commit) {
  if (!is_own_git_checkout(dir)) return std::nullopt;
  // Only a hexadecimal id reaches git: anything else could be read as an option.
  if (commit.empty()) return std::nullopt;
  for (char c : commit)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
  const auto answer = git_query(dir, {"merge-base", "--is-ancestor", std::string(commit), "HEAD"});
  // git exits with 0 for an ancestor, 1 for none and another code on an error; a missing code
  // matches neither test.
  if (answer.code == 0) return true;
  if (answer.code == 1) return false;
  return std::nullopt;
}

KioskTagCache& app_tag_cache(Application& app) { return app.states().obtain<KioskTagCaches>()->app; }

KioskTagCache& library_tag_cache(Application& app) { return app.states().obtain<KioskTagCaches>()->library; }

}  // namespace KioskUpdateService
}  // namespace studio
