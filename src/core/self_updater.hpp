#pragma once
// The application's self-update as the shell's updater plugin drives it: check the release
// manifest, then download, verify and install the release that check found. Registered as
// shared state by the start-up; the shell reaches it through the application handle.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace studio {

struct UpdateRelease {
  std::string version;
  std::string current_version;
  std::optional<std::string> date;
  std::optional<std::string> body;  // release notes
  Json raw_json;                    // the manifest as read
};

struct UpdateDownloadEvent {
  enum class Kind { Started, Progress, Finished };
  Kind kind = Kind::Started;
  std::optional<std::uint64_t> content_length;  // Started
  std::uint64_t chunk_length = 0;               // Progress
};

class SelfUpdater {
 public:
  virtual ~SelfUpdater() = default;
  // A newer release than the running one, or nothing.
  virtual std::expected<std::optional<UpdateRelease>, std::string> check() = 0;
  // Installs the release of that version found by the last check; blocks until done.
  virtual std::expected<void, std::string> download_and_install(
      std::string_view version, const std::function<void(const UpdateDownloadEvent&)>& on_event) = 0;
  // The program file to start on restart once an install replaced it.
  virtual std::optional<std::filesystem::path> installed_executable() const = 0;
};

}  // namespace studio
