/*
 * Answers the page's log commands and two small queries: whether the studio runs as a kiosk, and
 * where a directory named by DirectoryService lies. The commands that touch log files resolve the
 * directory afresh through resolve_log_dir, return its error text unchanged if that fails, and
 * leave the reading, writing and clearing to LogService. Line counts sent by the page pass through
 * clamp_lines first. register_log_commands ties the functions to the names the page calls.
 */
#include "main/log_commands.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "common/text.hpp"
#include "main/command_table.hpp"
#include "main/startup.hpp"
#include "services/directory/directory_service.hpp"
#include "services/log/log_service.hpp"

namespace studio {
namespace fs = std::filesystem;

namespace {

// An absent count becomes the fallback, and the result is then held between 1 and max. With
// fallback 200 and max 1000, nothing gives 200, 0 gives 1 and 5000 gives 1000. The max must be at
// least 1, as std::clamp needs ordered bounds.
std::size_t clamp_lines(std::optional<std::uint64_t> requested, std::uint64_t fallback, std::uint64_t max) {
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(requested.value_or(fallback), 1, max));
}

}  // namespace

std::expected<fs::path, std::string> resolve_log_dir(Application& app) {
  fs::path base;
  if (auto dir = app.app_data_dir()) {
    base = *dir;
  } else {
    auto root = DirectoryService::get_current_dir();
    if (!root) return std::unexpected("Failed to resolve log directory: " + root.error());
    base = *root;
  }
  fs::path logs = base / "logs";
  std::error_code ec;
  // A directory that already exists sets no error, so repeated calls succeed.
  fs::create_directories(logs, ec);
  if (ec) return std::unexpected("Failed to create log dir: " + os_error_text(ec));
  return logs;
}

bool LogCommands::get_app_mode(const AppMode& mode) { return mode.kiosk; }

std::expected<std::string, std::string> LogCommands::get_log_dir(Application& app) {
  auto dir = resolve_log_dir(app);
  if (!dir) return std::unexpected(dir.error());
  return path_text(*dir);
}

std::expected<std::string, std::string> LogCommands::get_lerobot_halvex_dir() {
  auto dir = DirectoryService::get_lerobot_halvex_dir();
  if (!dir) return std::unexpected(dir.error());
  return path_text(*dir);
}

std::expected<void, std::string> LogCommands::write_frontend_log(Application& app, const std::string& level,
                                                                 const std::string& message) {
  auto dir = resolve_log_dir(app);
  if (!dir) return std::unexpected(dir.error());
  // The level becomes part of the tag: "warn" is written as "frontend/warn".
  LogService::write_log_line(*dir / "frontend.log", fmt::format("frontend/{}", level), message);
  return {};
}

std::expected<std::vector<std::string>, std::string> LogCommands::get_frontend_log_tail(
    Application& app, std::optional<std::uint64_t> max_lines) {
  auto dir = resolve_log_dir(app);
  if (!dir) return std::unexpected(dir.error());
  return LogService::read_log_tail(*dir / "frontend.log", clamp_lines(max_lines, 200, 1000));
}

std::expected<std::vector<std::string>, std::string> LogCommands::get_log_tail_all(
    Application& app, std::optional<std::uint64_t> max_lines, std::optional<std::uint64_t> max_lines_per_file) {
  auto dir = resolve_log_dir(app);
  if (!dir) return std::unexpected(dir.error());
  // The two limits are clamped independently, so the per-file one may exceed the other: 50 and
  // 1000 pass through as given.
  return LogService::read_log_tail_all(*dir, clamp_lines(max_lines, 400, 2000),
                                       clamp_lines(max_lines_per_file, 200, 1000));
}

std::expected<std::uint64_t, std::string> LogCommands::clear_log_dir(Application& app) {
  auto dir = resolve_log_dir(app);
  if (!dir) return std::unexpected(dir.error());
  return LogService::clear_log_dir(*dir);
}

// Argument sources stand in the order of each function's parameters. The quoted names are the keys
// the page sends, so renaming one breaks its callers. AppMode is put into the states by
// run_setup_hook.
void register_log_commands(CommandTable& t) {
  t.sync("get_app_mode", &LogCommands::get_app_mode, state<AppMode>());
  t.sync("get_log_dir", &LogCommands::get_log_dir, app_handle());
  t.sync("get_lerobot_halvex_dir", &LogCommands::get_lerobot_halvex_dir);
  t.sync("write_frontend_log", &LogCommands::write_frontend_log, app_handle(), arg<std::string>("level"),
         arg<std::string>("message"));
  t.sync("get_frontend_log_tail", &LogCommands::get_frontend_log_tail, app_handle(),
         arg<std::optional<std::uint64_t>>("maxLines"));
  t.sync("get_log_tail_all", &LogCommands::get_log_tail_all, app_handle(),
         arg<std::optional<std::uint64_t>>("maxLines"), arg<std::optional<std::uint64_t>>("maxLinesPerFile"));
  t.sync("clear_log_dir", &LogCommands::clear_log_dir, app_handle());
}

}  // namespace studio
