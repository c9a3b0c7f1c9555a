#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace studio {

class Application;
class CommandTable;
struct AppMode;

// "logs" under the application data directory, or under the project root when the shell
// cannot give one; created on every call.
std::expected<std::filesystem::path, std::string> resolve_log_dir(Application& app);

namespace LogCommands {
bool get_app_mode(const AppMode& mode);
std::expected<std::string, std::string> get_log_dir(Application& app);
std::expected<std::string, std::string> get_lerobot_halvex_dir();
std::expected<void, std::string> write_frontend_log(Application& app, const std::string& level,
                                                    const std::string& message);
std::expected<std::vector<std::string>, std::string> get_frontend_log_tail(Application& app,
                                                                           std::optional<std::uint64_t> max_lines);
std::expected<std::vector<std::string>, std::string> get_log_tail_all(
    Application& app, std::optional<std::uint64_t> max_lines, std::optional<std::uint64_t> max_lines_per_file);
std::expected<std::uint64_t, std::string> clear_log_dir(Application& app);
}  // namespace LogCommands

void register_log_commands(CommandTable& table);

}  // namespace studio
