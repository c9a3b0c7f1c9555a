/*
 * Declares the log-file commands as free functions that take the application or its mode by
 * reference and keep nothing between calls. Except for the mode query, failures come back as text
 * in std::expected.
 */
#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace studio {

// Both types appear here only as references, so their headers are not needed.
class Application;
struct AppMode;

// The file-log commands: the frontend's own log and the tails of every log file.
namespace LogFileController {
bool get_app_mode(const AppMode& mode);
std::expected<std::string, std::string> get_log_dir(Application& app);
std::expected<std::string, std::string> get_lerobot_halvex_dir();
std::expected<void, std::string> write_frontend_log(Application& app, const std::string& level,
                                                    const std::string& message);
// Leaving max_lines empty selects a default; a given value is clamped, not refused.
std::expected<std::vector<std::string>, std::string> get_frontend_log_tail(Application& app,
                                                                           std::optional<std::uint64_t> max_lines);
std::expected<std::vector<std::string>, std::string> get_log_tail_all(
    Application& app, std::optional<std::uint64_t> max_lines, std::optional<std::uint64_t> max_lines_per_file);
std::expected<std::uint64_t, std::string> clear_log_dir(Application& app);
}  // namespace LogFileController

}  // namespace studio
