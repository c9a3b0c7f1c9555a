#pragma once
// Whether a newer release of the application itself exists: the release manifest
// ("latest.json") of the selected desktop environment compared with the running version.
// Nothing is kept between calls.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/json.hpp"
#include "common/json_codec.hpp"

namespace studio {

class Application;

struct DesktopUpdateStatus {
  bool update_available = false;
  std::string current_version;
  std::optional<std::string> target_version;
  std::optional<std::string> release_notes;
  bool parity_passed = true;
  bool force = false;
  std::optional<std::string> error;
};

template <>
struct RecordFields<DesktopUpdateStatus> {
  static constexpr std::string_view name = "DesktopUpdateStatus";
  static constexpr auto fields = std::make_tuple(
      field("updateAvailable", &DesktopUpdateStatus::update_available),
      field("currentVersion", &DesktopUpdateStatus::current_version),
      field("targetVersion", &DesktopUpdateStatus::target_version),
      field("releaseNotes", &DesktopUpdateStatus::release_notes),
      field("parityPassed", &DesktopUpdateStatus::parity_passed), field("force", &DesktopUpdateStatus::force),
      field("error", &DesktopUpdateStatus::error));
};

// What the self-updater check found: nullopt for no update, else the new version.
using SelfUpdateCheck = std::expected<std::optional<std::string>, std::string>;

namespace DesktopUpdateService {

// A manifest that never answers is given up after this long.
inline constexpr std::chrono::seconds kManifestTimeout{30};

std::string current_app_version();
std::string resolve_updater_manifest_url();
std::expected<Json, std::string> read_updater_manifest(const std::string& url);
// The status for a manifest read (or its error) and the running version.
DesktopUpdateStatus update_status_from_manifest(const std::expected<Json, std::string>& manifest,
                                                const std::string& current_version);
DesktopUpdateStatus desktop_update_check();

std::optional<std::string> extract_version_core(std::string_view text);
std::optional<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>> parse_simple_version(std::string_view text);
std::optional<std::vector<std::uint64_t>> parse_numeric_version_segments(std::string_view text);
bool is_target_newer_version(std::string_view current, std::string_view target);

// `obtain` gives the updater's check or the reason no updater could be had.
std::expected<std::string, std::string> debug_check_updates(
    const std::function<std::expected<std::function<SelfUpdateCheck()>, std::string>()>& obtain);
// With the self-updater registered in `app`'s shared state.
std::expected<std::string, std::string> debug_check_updates(Application& app);

}  // namespace DesktopUpdateService
}  // namespace studio
