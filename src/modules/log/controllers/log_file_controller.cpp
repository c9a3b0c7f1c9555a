/*
 * Serves the log commands by finding the log directory anew on each call and passing the work to
 * LogService. Whatever the frontend asks for is bounded first: line counts are clamped, and level
 * and message are flattened to a single line. If the directory cannot be resolved, the call
 * returns that error and touches no log file.
 */
#include "modules/log/controllers/log_file_controller.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "common/text.hpp"
#include "core/app_mode.hpp"
#include "core/application.hpp"
#include "services/directory/directory_service.hpp"
#include "services/log/log_service.hpp"

namespace studio {
namespace fs = std::filesystem;

namespace {

// Needs max to be at least 1. With a fallback of 200 and a maximum of 1000, no request gives 200,
// 0 gives 1 and 5000 gives 1000.
std::size_t clamp_lines(std::optional<std::uint64_t> requested, std::uint64_t fallback, std::uint64_t max) {
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(requested.value_or(fallback), 1, max));
}

// A page's text becomes one log line whatever it holds: a line break in it could otherwise
// forge further lines of the log.
std::string one_line(std::string_view text) {
  // Each line break turns into two visible characters, so the result can outgrow the reserved
  // size; the string then simply grows.
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else out += c;
  }
  return out;
}

}  // namespace

// Reports the kiosk flag alone, so true means kiosk mode.
bool LogFileController::get_app_mode(const AppMode& mode) { return mode.kiosk; }

std::expected<std::string, std::string> LogFileController::get_log_dir(Application& app) {
  auto dir = LogService::resolve_log_dir(app);
  if (!dir) return std::unexpected(dir.error());
  return path_text(*dir);
}

// Needs no Application, unlike the log directory above.
std::expected<std::string, std::string> LogFileController::get_lerobot_halvex_dir() {
  auto dir = DirectoryService::get_lerobot_halvex_dir();
  if (!dir) return std::unexpected(dir.error());
  return path_text(*dir);
}

std::expected<void, std::string> LogFileController::write_frontend_log(Application& app, const std::string& level,
                                                                 const std::string& message) {
  auto dir = LogService::resolve_log_dir(app);
  if (!dir) return std::unexpected(dir.error());
  // The level is flattened as well as the message, because both come from the caller and end up in
  // the same line. The "frontend/" prefix marks where the line came from.
  LogService::write_log_line(*dir / "frontend.log", fmt::format("frontend/{}", one_line(level)), one_line(message));
  return {};
}

std::expected<std::vector<std::string>, std::string> LogFileController::get_frontend_log_tail(
    Application& app, std::optional<std::uint64_t> max_lines) {
  auto dir = LogService::resolve_log_dir(app);
  if (!dir) return std::unexpected(dir.error());
  // Reads the same file that write_frontend_log appends to, so the two names must stay equal.
  return LogService::read_log_tail(*dir / "frontend.log", clamp_lines(max_lines, 200, 1000));
}

std::expected<std::vector<std::string>, std::string> LogFileController::get_log_tail_all(
    Application& app, std::optional<std::uint64_t> max_lines, std::optional<std::uint64_t> max_lines_per_file) {
  auto dir = LogService::resolve_log_dir(app);
  if (!dir) return std::unexpected(dir.error());
  // Two separate bounds apply: 400 lines overall by default and 2000 at most, and 200 per file by
  // default and 1000 at most.
  return LogService::read_log_tail_all(*dir, clamp_lines(max_lines, 400, 2000),
                                       clamp_lines(max_lines_per_file, 200, 1000));
}

std::expected<std::uint64_t, std::string> LogFileController::clear_log_dir(Application& app) {
  auto dir = LogService::resolve_log_dir(app);
  if (!dir) return std::unexpected(dir.error());
  // The number returned is the service's own count, passed on unchanged.
  return LogService::clear_log_dir(*dir);
}

}  // namespace studio
