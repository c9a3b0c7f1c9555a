#pragma once
// The self-updater behind the shell's updater plugin.
//
// check(): reads the release manifest from the address `Settings::manifest_url` gives at that
// moment (the one the update offer uses), and answers its release when that is newer than the
// running version and has a package for this platform.
// download_and_install(): takes the release of the last check, refuses it unless it carries a
// minisign signature, downloads the package into a temporary file beside the executable,
// verifies the signature against the build's public key, and only then renames the file over
// the executable (same folder, so the replacement is atomic). A folder that is not writable
// fails before the download; a failure at any step leaves the executable untouched. The
// download is held to a size near a real package's, ends on the program's quit, and fails
// when it trickles; temporary files a killed install left are removed by the next install.
// One install at a time.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "core/self_updater.hpp"
#include "services/http/http_client.hpp"

namespace studio {

struct ManifestPackage {
  std::string url;
  std::string signature;
};

struct ReleaseManifest {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> date;
  bool force = false;
  std::optional<ManifestPackage> package;  // this platform's entry
  Json raw;
};

class SelfUpdateService : public SelfUpdater {
 public:
  // A package is one executable: a few hundred MiB at most, far below the client's 4 GiB.
  static constexpr std::uint64_t kMaxPackageBytes = std::uint64_t{512} * 1024 * 1024;
  static constexpr HttpTimeouts kPackageTimeouts{.connect = std::chrono::milliseconds(30000),
                                                 .idle = std::chrono::milliseconds(60000),
                                                 .low_speed = HttpClient::kDownloadLowSpeed};

  struct Settings {
    std::function<std::string()> manifest_url;
    std::string public_key;  // minisign key file, as text or Base64
    std::string current_version;
    std::filesystem::path executable;
    std::string platform;  // "linux-x86_64", ...
    std::stop_token cancel{};  // the program's quit
    std::uint64_t max_package_bytes = kMaxPackageBytes;
    HttpTimeouts package_timeouts = kPackageTimeouts;
  };

  explicit SelfUpdateService(Settings settings) : settings_(std::move(settings)) {}

  std::expected<std::optional<UpdateRelease>, std::string> check() override;
  std::expected<void, std::string> download_and_install(
      std::string_view version, const std::function<void(const UpdateDownloadEvent&)>& on_event) override;
  std::optional<std::filesystem::path> installed_executable() const override;

  // The window tests install into a file of their own and trust a key they made.
  void change_settings(const std::function<void(Settings&)>& change);

  // The manifest's target name of the platform this program was built for.
  static std::string current_platform();
  // > 0 when `candidate` is newer than `current`: major.minor.patch when both parse (blanks and
  // a leading "v" ignored), else dot-separated numbers, else any difference counts as newer.
  static int compare_versions(std::string_view candidate, std::string_view current);
  static std::expected<ReleaseManifest, std::string> parse_manifest(std::string_view text,
                                                                     std::string_view platform);
  // Writes `source` over `target` by rename within target's folder; `source` must lie there.
  static std::expected<void, std::string> replace_executable(const std::filesystem::path& source,
                                                             const std::filesystem::path& target);

 private:
  Settings settings_snapshot() const;
  // `.<executable>.update-XXXXXX` files beside the executable: only an install makes them.
  static void remove_leftover_packages(const std::filesystem::path& executable);

  mutable std::mutex mutex_;
  Settings settings_;
  std::optional<ReleaseManifest> checked_;
  std::optional<std::filesystem::path> installed_;
  std::atomic<bool> installing_{false};
};

}  // namespace studio
