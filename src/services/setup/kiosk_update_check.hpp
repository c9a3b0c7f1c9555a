#pragma once
// Whether the robot's application checkout or its library fork is behind the newest release:
// the tags at HEAD against the newest tag of each release listing (through the two 300 s
// caches), with the update ref's commit standing in for an application listing that did not
// answer. Only local git state is read; nothing is fetched from the remotes or changed.
//
//   auto status = KioskUpdateService::check_updates(app);   // or an error for no project root
//
// Listing failures do not fail the check: they are joined into `error` with " | ".
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "common/json_codec.hpp"
#include "services/setup/kiosk_release_tags.hpp"

namespace studio {

class Application;

struct KioskUpdateStatus {
  bool update_available = false;
  bool app_update_available = false;
  bool lerobot_update_available = false;
  std::optional<std::string> app_current;
  std::optional<std::string> app_remote;
  std::optional<std::string> app_current_commit;
  std::optional<std::string> app_remote_commit;
  std::optional<std::string> lerobot_current;
  std::optional<std::string> lerobot_remote;
  std::optional<std::string> lerobot_current_commit;
  std::optional<std::string> lerobot_remote_commit;
  std::optional<std::string> error;
};

template <>
struct RecordFields<KioskUpdateStatus> {
  static constexpr std::string_view name = "KioskUpdateStatus";
  static constexpr auto fields = std::make_tuple(
      field("updateAvailable", &KioskUpdateStatus::update_available),
      field("appUpdateAvailable", &KioskUpdateStatus::app_update_available),
      field("lerobotUpdateAvailable", &KioskUpdateStatus::lerobot_update_available),
      field("appCurrent", &KioskUpdateStatus::app_current), field("appRemote", &KioskUpdateStatus::app_remote),
      field("appCurrentCommit", &KioskUpdateStatus::app_current_commit),
      field("appRemoteCommit", &KioskUpdateStatus::app_remote_commit),
      field("lerobotCurrent", &KioskUpdateStatus::lerobot_current),
      field("lerobotRemote", &KioskUpdateStatus::lerobot_remote),
      field("lerobotCurrentCommit", &KioskUpdateStatus::lerobot_current_commit),
      field("lerobotRemoteCommit", &KioskUpdateStatus::lerobot_remote_commit),
      field("error", &KioskUpdateStatus::error));
};

namespace KioskUpdateService {

// Through the application's caches.
std::expected<KioskUpdateStatus, std::string> check_updates(Application& app);
std::expected<KioskUpdateStatus, std::string> check_updates(KioskTagCache& app_cache, KioskTagCache& library_cache);

// The newest release tag with `prefix` that points at HEAD of `dir`.
std::optional<std::string> resolve_current_repo_tag(const std::filesystem::path& dir, std::string_view prefix);
// `git rev-parse --verify ref` in `dir`; nullopt for a missing directory, a blank ref or a git failure.
std::optional<std::string> resolve_ref_commit(const std::filesystem::path& dir, std::string_view ref);
bool is_repo_up_to_date(const std::filesystem::path& dir, const std::optional<std::string>& current_tag,
                        const std::optional<LatestTagInfo>& release, std::string_view prefix);
void append_error(std::optional<std::string>& collected, std::string_view error);

}  // namespace KioskUpdateService
}  // namespace studio
