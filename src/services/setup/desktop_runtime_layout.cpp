/*
 * Works out the desktop runtime's paths from the application data directory and probes whether the
 * Python interpreter among them runs. Paths are only composed here, so a successful layout says
 * nothing about what exists on disk. The log writer derives its own path from the data directory
 * and not from the layout, so it still works when the development root cannot be found.
 */
#include "services/setup/desktop_runtime_layout.hpp"

#include <sys/stat.h>

#include "core/application.hpp"
#include "services/directory/directory_service.hpp"
#include "services/log/log_service.hpp"
#include "services/process/program_runner.hpp"

namespace studio {
namespace fs = std::filesystem;

std::expected<DesktopRuntimeLayout, std::string> LocalSetupService::desktop_runtime_layout(Application& app) {
  auto app_data = app.app_data_dir();
  if (!app_data) return std::unexpected("Failed to get app data directory: " + app_data.error());
  DesktopRuntimeLayout layout;
  layout.app_data = *app_data;
  layout.setup_dir = *app_data / "setup";
  layout.installed_marker = layout.setup_dir / "lerobot_halvex_installed";
  layout.desktop_extras_marker = layout.setup_dir / "lerobot_halvex_desktop_extras_installed";
  layout.commit_marker = layout.setup_dir / "lerobot_halvex_commit.json";
  layout.archive_file = layout.setup_dir / "lerobot-halvex.zip";
  // Only the modules directory moves in development mode; markers, archive and log stay under the
  // application data directory.
  if (BuildService::is_dev_mode()) {
    auto dev_root = DirectoryService::get_current_dir_dev();
    if (!dev_root) return std::unexpected(dev_root.error());
    layout.modules_dir = *dev_root / "modules";
  } else {
    layout.modules_dir = *app_data / "modules";
  }
  layout.lerobot_dir = layout.modules_dir / "lerobot-halvex";
  layout.venv_dir = layout.lerobot_dir / ".venv";
  layout.python = python_path_for(layout.lerobot_dir);
  layout.setup_log = *app_data / "logs" / "setup.log";
  return layout;
}

// Drops the layout's error text, so a caller that must report the reason calls
// desktop_runtime_layout itself.
std::optional<fs::path> LocalSetupService::resolve_lerobot_dir(Application& app) {
  auto layout = desktop_runtime_layout(app);
  if (!layout) return std::nullopt;
  return layout->lerobot_dir;
}

fs::path LocalSetupService::python_path_for(const fs::path& lerobot_dir) {
  return lerobot_dir / ".venv" / "bin" / "python";
}

bool LocalSetupService::python_path_is_usable(const fs::path& path, std::chrono::milliseconds limit) {
  struct stat st;
  // stat follows symbolic links, so a virtual environment whose python link points to a removed
  // interpreter fails here before any child is started.
  if (::stat(path.c_str(), &st) != 0) return false;
  RunOptions options;
  options.spawn.argv = {path.string(), "--version"};
  options.spawn.env = {{"PYTHONIOENCODING", "utf-8"}, {"PYTHONUTF8", "1"}};
  options.spawn.stdin_mode = StdioMode::Inherit;
  options.spawn.stdout_mode = StdioMode::Inherit;
  options.spawn.stderr_mode = StdioMode::Inherit;
  // A program that hangs would otherwise hold every status check (the start page's first
  // question among them) for ever.
  options.timeout = limit;
  auto ran = ProgramRunner::run(std::move(options));
  // Needs a started child, an end within the limit and a successful exit; the version text itself
  // is not examined.
  return ran && !ran->timed_out && ran->status.success();
}

void LocalSetupService::write_setup_log(Application& app, std::string_view text) {
  auto app_data = app.app_data_dir();
  if (!app_data) return;
  std::error_code ec;
  fs::create_directories(*app_data / "logs", ec);
  // An existing logs directory leaves ec clear, so only a real failure drops the line.
  if (ec) return;
  LogService::write_log_line(*app_data / "logs" / "setup.log", "setup", text);
}

}  // namespace studio
