#pragma once
// Reading and writing the JSON files kept under the library cache: the robot's settings files
// and the calibration files share one format and one set of rules.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/json_codec.hpp"

namespace studio::RobotFile {

// Pretty JSON, two blanks per level, no final line break; "{}" for an empty object.
std::expected<std::string, std::string> format(const Json& value);

// Creates the directory and its missing ancestors; the system's error text on failure.
std::expected<void, std::string> create_directories(const std::filesystem::path& dir);

// Creates the parent directory, then replaces the file as a whole: the bytes go to a fresh
// sibling first, which is renamed over the target, so a crash never leaves half a file.
std::expected<void, std::string> write(const std::filesystem::path& path, const Json& value);
std::expected<void, std::string> write_bytes(const std::filesystem::path& path, std::string_view bytes);

// True when the path's metadata can be read, false when it does not exist. Any other failure
// (permissions, I/O) is an error: such a file is not "missing" and must not be overwritten.
std::expected<bool, std::string> exists(const std::filesystem::path& path);

// The file's whole content; the system's error text on failure.
std::expected<std::string, std::string> read_bytes(const std::filesystem::path& path);

inline constexpr std::string_view kInvalidUtf8 = "stream did not contain valid UTF-8";
// The content as UTF-8 text: the system's error text, or kInvalidUtf8 for other bytes.
std::expected<std::string, std::string> read_text(const std::filesystem::path& path);

// Modification time in milliseconds since the Unix epoch.
std::expected<std::uint64_t, std::string> modified_at_millis(const std::filesystem::path& path);

// Parses file text strictly as T: a repeated key inside a record fails.
template <class T>
std::expected<T, std::string> parse(std::string_view text);

std::expected<Json, std::string> parse_text(std::string_view text);

// Moves a damaged file out of the way as "<name>.damaged-<UTC stamp>" beside it and returns the
// new path. Never replaces an existing file.
std::expected<std::filesystem::path, std::string> keep_as_backup(const std::filesystem::path& path,
                                                                std::chrono::system_clock::time_point now);

// A value the record refuses is named with its line and column, as a syntax error is.
template <class T>
std::expected<T, std::string> parse(std::string_view text) {
  auto json = parse_json_located(text);
  if (!json) return std::unexpected(json.error());
  refused_json_value = nullptr;
  auto value = JsonCodec<T>::read(*json->root);
  if (!value) return std::unexpected(value.error() + json->where(refused_json_value));
  return value;
}

}  // namespace studio::RobotFile
