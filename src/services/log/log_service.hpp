#pragma once
// Every persistent log file: stamped lines, rotation by size, tails, merged tails, clearing.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/unique_fd.hpp"

namespace studio {

class Application;

struct RotationSettings {
  std::uint64_t max_bytes = 5242880;
  std::uint64_t max_files = 5;
};

namespace LogService {

// Read from TANDRELL_LOG_MAX_BYTES / TANDRELL_LOG_MAX_FILES at the moment of the call.
RotationSettings rotation_settings();
// Unsigned decimal with an optional leading "+", no blanks; nullopt when unparsable.
std::optional<std::uint64_t> parse_rotation_value(std::string_view text);

std::string get_timestamp();
std::string format_timestamp(std::chrono::system_clock::time_point when);

// A diagnostic line on the program's standard output, written whole and flushed, so lines of
// concurrent writers never interleave.
void print_line(std::string_view line);

// Never fails toward the caller: problems go to standard error and the line is dropped.
void write_log_line(const std::filesystem::path& path, std::optional<std::string_view> prefix, std::string_view line);
// "logs" under the application data directory, or under the project root when the shell
// cannot give one; created on every call.
std::expected<std::filesystem::path, std::string> resolve_log_dir(Application& app);
std::expected<void, std::string> write_app_log_line(Application& app, std::string_view file_name,
                                                    std::optional<std::string_view> prefix, std::string_view line);

std::expected<std::vector<std::string>, std::string> read_log_tail(const std::filesystem::path& path,
                                                                   std::size_t max_lines);
std::expected<std::vector<std::string>, std::string> read_log_tail_all(const std::filesystem::path& dir,
                                                                       std::size_t max_lines,
                                                                       std::size_t max_lines_per_file);
std::expected<std::uint64_t, std::string> clear_log_dir(const std::filesystem::path& dir);

bool should_rotate(const std::filesystem::path& path);
std::expected<void, std::string> rotate_log_files(const std::filesystem::path& path);
std::filesystem::path rotated_path(const std::filesystem::path& path, std::uint64_t n);

// An append-mode descriptor, its directory created first.
std::expected<UniqueFd, std::string> open_log_file(const std::filesystem::path& path);

// Milliseconds since the epoch from a line's leading stamp, or INT64_MIN.
std::int64_t timestamp_key(std::string_view line);

}  // namespace LogService
}  // namespace studio
