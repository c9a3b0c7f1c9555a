#pragma once
// Installing, refreshing, resetting and checking the desktop runtime: the fork unpacked from
// its release archive, a uv virtual environment in it, the fork's desktop extra and its
// post-install helper; the optional desktop AI extras; and whether a newer fork release exists.
//
//   auto report = LocalSetupService::desktop_runtime_callback(app);
//   auto ok = LocalSetupService::ensure_installed(app, report, std::nullopt);
//
// Downloaded code is installed only after its digest matched, unless verification was turned
// off explicitly. A reset prepares and verifies the new release beside the working install and
// swaps it in only when everything is ready, so a failed reset leaves the old one working.
#include <atomic>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/json_codec.hpp"
#include "services/setup/lerobot_release_info.hpp"
#include "services/setup/setup_progress.hpp"

namespace studio {

class Application;

struct SetupStatus {
  bool installed = false;
  std::vector<std::string> missing;
};

template <>
struct RecordFields<SetupStatus> {
  static constexpr std::string_view name = "SetupStatus";
  static constexpr auto fields =
      std::make_tuple(field("installed", &SetupStatus::installed), field("missing", &SetupStatus::missing));
};

struct LerobotUpdateStatus {
  std::string state;  // "up_to_date", "update_available", "custom_build", "unknown"
  bool up_to_date = false;
  std::optional<std::string> current_commit;
  std::optional<std::string> latest_commit;
  std::optional<std::string> current_tag;
  std::optional<std::string> latest_tag;
  std::string message;
};

template <>
struct RecordFields<LerobotUpdateStatus> {
  static constexpr std::string_view name = "LerobotUpdateStatus";
  static constexpr auto fields = std::make_tuple(
      field("state", &LerobotUpdateStatus::state), field("upToDate", &LerobotUpdateStatus::up_to_date),
      field("currentCommit", &LerobotUpdateStatus::current_commit),
      field("latestCommit", &LerobotUpdateStatus::latest_commit),
      field("currentTag", &LerobotUpdateStatus::current_tag), field("latestTag", &LerobotUpdateStatus::latest_tag),
      field("message", &LerobotUpdateStatus::message));
};

// What the verdict of the library update check is made from.
struct LerobotUpdateFacts {
  bool untagged_checkout = false;
  std::optional<std::string> current_commit;
  std::optional<std::string> current_tag;
  std::optional<LatestLerobotTagInfo> latest;
  std::optional<ManifestLerobotReleaseInfo> manifest;
};

// One install-type operation at a time (install, refresh, reset, extras). Held while the
// operation runs; released with the object.
class InstallSlot {
 public:
  // Whether the application's slot is held.
  struct Taken {
    std::atomic<bool> running{false};
  };

  InstallSlot(const InstallSlot&) = delete;
  InstallSlot& operator=(const InstallSlot&) = delete;
  ~InstallSlot();
  // Fails with "A desktop runtime operation is already running." while another one holds it.
  static std::expected<std::unique_ptr<InstallSlot>, std::string> claim(Application& app);

 private:
  explicit InstallSlot(std::shared_ptr<Taken> taken) : taken_(std::move(taken)) {}
  std::shared_ptr<Taken> taken_;
};

namespace LocalSetupService {

inline constexpr std::string_view kLerobotExtra = "tandrell-desktop";
inline constexpr std::string_view kDesktopExtras = "tandrell-desktop,xvla";
inline constexpr std::string_view kTransformersRequirement = "transformers>=5.4.0,<5.6.0";

std::string default_lerobot_zip_url();
// Verification is skipped only for "0", "false" or "no" (trimmed, any case).
bool checksum_verification_enforced();

SetupOutcome ensure_installed(Application& app, const ProgressCallback& report,
                              const std::optional<std::string>& zip_url);
SetupOutcome reinstall_dependencies(Application& app, const ProgressCallback& report);
std::expected<std::filesystem::path, std::string> ensure_virtual_env_ready(Application& app,
                                                                           const std::filesystem::path& uv,
                                                                           const std::filesystem::path& lerobot_dir,
                                                                           const ProgressCallback& report);
std::expected<SetupStatus, std::string> check_status(Application& app);
SetupOutcome run_setup(Application& app, bool force);
SetupOutcome remove_virtual_env_dir(const std::filesystem::path& lerobot_dir);
SetupOutcome run_tandrell_post_install(Application& app, const std::filesystem::path& python,
                                       const std::filesystem::path& lerobot_dir);

SetupOutcome reset_modules(Application& app);

std::expected<SetupStatus, std::string> check_desktop_extras(Application& app);
SetupOutcome run_desktop_extras(Application& app);
std::optional<std::string> python_import_error(const std::filesystem::path& python, std::string_view module = "transformers");
SetupOutcome repair_transformers_dependency(Application& app, const std::filesystem::path& uv,
                                            const std::filesystem::path& lerobot_dir,
                                            const std::filesystem::path& python);

LerobotUpdateStatus lerobot_update_verdict(const LerobotUpdateFacts& facts);
LerobotUpdateStatus check_lerobot_update(Application& app);

}  // namespace LocalSetupService
}  // namespace studio
