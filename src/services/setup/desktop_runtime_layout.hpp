#pragma once
// Where the desktop runtime lives under the application data directory: the setup markers
// and downloaded archive in setup/, the fork in modules/lerobot-halvex (in development builds
// under the development project root), its virtual environment, and logs/setup.log. Every
// call computes the paths afresh.
//
//   auto layout = LocalSetupService::desktop_runtime_layout(app);
//   if (!layout) return std::unexpected(layout.error());
//   if (LocalSetupService::python_path_is_usable(layout->python)) ...
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "services/setup/local_setup_service.hpp"

namespace studio {

class Application;

struct DesktopRuntimeLayout {
  std::filesystem::path app_data;
  std::filesystem::path setup_dir;
  std::filesystem::path installed_marker;       // "ok" when an install or refresh completed
  std::filesystem::path desktop_extras_marker;
  std::filesystem::path commit_marker;
  std::filesystem::path archive_file;
  std::filesystem::path modules_dir;
  std::filesystem::path lerobot_dir;
  std::filesystem::path venv_dir;
  std::filesystem::path python;
  std::filesystem::path setup_log;
};

namespace LocalSetupService {

// Fails with "Failed to get app data directory: " + the shell's text, or with the
// development-mode directory error as it is.
std::expected<DesktopRuntimeLayout, std::string> desktop_runtime_layout(Application& app);
std::optional<std::filesystem::path> resolve_lerobot_dir(Application& app);
std::filesystem::path python_path_for(const std::filesystem::path& lerobot_dir);
// Runs `path --version` with the Python UTF-8 variables; false without a child when the
// path does not exist, and false when the probe has not ended within `limit` (it is stopped).
bool python_path_is_usable(const std::filesystem::path& path,
                           std::chrono::milliseconds limit = kVersionProbeLimit);
// Appends one "setup" line to logs/setup.log; failures are silent.
void write_setup_log(Application& app, std::string_view text);

}  // namespace LocalSetupService
}  // namespace studio
