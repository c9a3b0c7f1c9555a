#pragma once
// What the program knows about releases of the library fork: the release tag form
// ("halvex/" + three numbers, optionally "v" first) and its order, the commit marker that
// records what was installed, the checkout's tag and commit through git, the fork's entry in
// the updater manifest, the code-hosting service's tag listing, and the 300 s cache of the
// newest tag.
//
// Local reads (marker, git) never fail: an unknown value is nullopt. Only the network reads
// and the marker write return an error text.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/json_codec.hpp"
#include "services/http/http_client.hpp"

namespace studio {

class Application;

struct LerobotCommitMarker {
  std::string commit;  // the installed commit, or the release tag when no commit was known
  std::optional<std::string> tag;
};

template <>
struct RecordFields<LerobotCommitMarker> {
  static constexpr std::string_view name = "LerobotCommitMarker";
  static constexpr auto fields =
      std::make_tuple(field("commit", &LerobotCommitMarker::commit), field("tag", &LerobotCommitMarker::tag));
};

struct LatestLerobotTagInfo {
  std::string name;
  std::optional<std::string> commit;  // normalised
  bool operator==(const LatestLerobotTagInfo&) const = default;
};

struct ManifestLerobotReleaseInfo {
  std::optional<std::string> tag;
  std::optional<std::string> commit;
  std::optional<std::string> zip_url;
};

using SemanticVersion = std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>;
using LatestTagResult = std::expected<std::optional<LatestLerobotTagInfo>, std::string>;

// The built-in addresses (build settings); the variables TANDRELL_UPDATER_URL and
// TANDRELL_LEROBOT_TAGS_URL take precedence where they are read.
std::string default_updater_manifest_url();
std::string default_lerobot_tags_url();

// The newest-tag cache: an entry younger than (or exactly) 300 s answers without a request;
// the lock is held across the request, so at most one runs at a time; failures are logged
// and not cached.
class LerobotTagCache {
 public:
  static constexpr std::chrono::seconds kMaxAge{300};
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using Fetch = std::function<LatestTagResult()>;

  explicit LerobotTagCache(Fetch fetch, Clock clock = [] { return std::chrono::steady_clock::now(); });
  std::optional<LatestLerobotTagInfo> lookup();

 private:
  struct Entry {
    std::optional<LatestLerobotTagInfo> latest;
    std::chrono::steady_clock::time_point taken_at;
  };
  Fetch fetch_;
  Clock clock_;
  std::mutex mutex_;
  std::optional<Entry> entry_;
};

// The application's cache over the release tag service.
struct LatestLerobotTagCache : LerobotTagCache {
  LatestLerobotTagCache();
};

namespace LocalSetupService {

// Release tags with a given prefix ("halvex/", "kiosk/"); parse_halvex_semver is this with
// "halvex/".
std::optional<SemanticVersion> parse_prefixed_semver(std::string_view tag, std::string_view prefix);
std::optional<SemanticVersion> parse_halvex_semver(std::string_view tag);
// Newest release among the entries; equal versions keep the earlier one.
std::optional<LatestLerobotTagInfo> select_latest_prefixed_tag(std::vector<LatestLerobotTagInfo> tags,
                                                               std::string_view prefix);
std::optional<LatestLerobotTagInfo> select_latest_halvex_tag(std::vector<LatestLerobotTagInfo> tags);
std::optional<std::string> normalize_git_commit_sha(std::string_view text);
std::optional<std::string> lerobot_tag_from_zip_url(std::string_view url);
// Entries of a tag listing: an array, or objects nesting it under "tags".
std::vector<LatestLerobotTagInfo> extract_tag_infos_from_value(const Json& value);

std::optional<LerobotCommitMarker> read_current_lerobot_marker(Application& app);
std::optional<std::string> read_current_lerobot_tag_marker(Application& app);
std::optional<std::string> read_current_lerobot_git_tag(Application& app);
std::optional<std::string> read_current_lerobot_git_commit(Application& app);
std::expected<void, std::string> write_current_lerobot_commit_with_tag(const std::filesystem::path& setup_dir,
                                                                       std::string_view commit,
                                                                       std::optional<std::string_view> tag);
void persist_current_lerobot_marker(const std::filesystem::path& setup_dir, Application& app,
                                    const std::optional<std::string>& zip_url);

std::expected<std::optional<ManifestLerobotReleaseInfo>, std::string> read_manifest_lerobot_release_info();
LatestTagResult fetch_latest_lerobot_tag_from_api();
// Through the application's cache over fetch_latest_lerobot_tag_from_api.
std::optional<LatestLerobotTagInfo> cached_latest_lerobot_tag(Application& app);

}  // namespace LocalSetupService
}  // namespace studio
