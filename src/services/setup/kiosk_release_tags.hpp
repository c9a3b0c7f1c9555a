#pragma once
// Release tags of the robot's checkout: "kiosk/" tags mark releases of the application,
// "halvex/" tags releases of the library fork, each followed by a three-number version. The
// newest one is read from the code-hosting service's tag listing, kept for 300 s in one of two
// caches, and a checkout can be asked whether it already contains a release's commit.
//
//   auto prefix = KioskUpdateService::resolve_prefix_env("TANDRELL_KIOSK_LEROBOT_TAG_PREFIX", "halvex/");
//   auto latest = KioskUpdateService::resolve_latest_tag_cached(KioskUpdateService::library_tag_cache(),
//       "TANDRELL_KIOSK_LEROBOT_TAGS_URL", KioskUpdateService::default_library_tags_url(), prefix);
//
// A listing fetch is one GET with its time-outs; its failures are returned and never cached.
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "services/setup/lerobot_release_info.hpp"

namespace studio {

// One release tag: its trimmed name and the commit the listing gave for it, if any.
using LatestTagInfo = LatestLerobotTagInfo;
using KioskTagResult = std::expected<std::optional<LatestTagInfo>, std::string>;

// The last answer of one tag listing, reused for 300 s from the moment its fetch began. The
// lock is held across the fetch, so concurrent checks wait for one another and share it.
class KioskTagCache {
 public:
  static constexpr std::chrono::seconds kMaxAge{300};
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  explicit KioskTagCache(Clock clock = [] { return std::chrono::steady_clock::now(); });

  // The entry when it is at most 300 s old, else `fetch` (a success, also "no tag", is kept).
  KioskTagResult resolve(const std::function<KioskTagResult()>& fetch);
  // Puts in the release a checkout has just moved to, as of now.
  void replace(std::optional<LatestTagInfo> tag);

 private:
  struct Entry {
    std::optional<LatestTagInfo> tag;
    std::chrono::steady_clock::time_point fetched_at;
  };
  Clock clock_;
  std::mutex mutex_;
  std::optional<Entry> entry_;
};

// The application's caches: the application's own tags and the library's.
struct KioskTagCaches {
  KioskTagCache app;
  KioskTagCache library;
};

namespace KioskUpdateService {

inline constexpr std::string_view kAppTagPrefixVariable = "TANDRELL_KIOSK_APP_TAG_PREFIX";
inline constexpr std::string_view kLibraryTagPrefixVariable = "TANDRELL_KIOSK_LEROBOT_TAG_PREFIX";
inline constexpr std::string_view kAppTagsUrlVariable = "TANDRELL_KIOSK_APP_TAGS_URL";
inline constexpr std::string_view kLibraryTagsUrlVariable = "TANDRELL_KIOSK_LEROBOT_TAGS_URL";
inline constexpr std::string_view kDefaultAppTagPrefix = "kiosk/";
inline constexpr std::string_view kDefaultLibraryTagPrefix = "halvex/";

// The built-in listing addresses (build settings).
std::string default_app_tags_url();
std::string default_library_tags_url();

// The trimmed value of the variable; `fallback` when it is unset, not UTF-8 or blank.
std::string resolve_prefix_env(std::string_view variable, std::string_view fallback);
std::optional<SemanticVersion> parse_prefixed_semver(std::string_view tag, std::string_view prefix);
std::optional<LatestTagInfo> select_latest_prefixed_tag(std::vector<LatestTagInfo> candidates, std::string_view prefix);
// Candidates of a listing in listing order: an array, or objects nesting it under "tags".
std::vector<LatestTagInfo> extract_tag_refs_from_value(const Json& value);
// One request to the variable's address (as given) or the default; no cache.
KioskTagResult fetch_latest_tag_from_api(std::string_view variable, std::string_view default_url,
                                         std::string_view prefix);
KioskTagResult resolve_latest_tag_cached(KioskTagCache& cache, std::string_view variable,
                                         std::string_view default_url, std::string_view prefix);
// Whether `dir` is the top of a git checkout of its own. An uninitialised submodule is an
// empty folder inside the application's checkout, where git would answer for the application.
bool is_own_git_checkout(const std::filesystem::path& dir);
// Whether `commit` is HEAD or an ancestor of it in `dir`: true, false, or nullopt when git
// cannot tell (no checkout of its own, a value that is not a hexadecimal id, git failing).
std::optional<bool> head_contains_commit(const std::filesystem::path& dir, std::string_view commit);

// The application's two caches.
KioskTagCache& app_tag_cache(Application& app);
KioskTagCache& library_tag_cache(Application& app);

}  // namespace KioskUpdateService
}  // namespace studio
