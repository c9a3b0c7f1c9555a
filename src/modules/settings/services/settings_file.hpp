#pragma once
// The small JSON settings files of this module: pretty-printed, owner-only, replaced whole.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace studio::SettingsFile {

// Two-space indentation, ": " between key and value, no final line break.
std::expected<std::string, std::string> format(const Json& value);

// True when something exists at the path; any failure to look counts as nothing there.
bool exists(const std::filesystem::path& path);

// The whole file as UTF-8 text, or the system's (or the UTF-8 check's) error text.
std::expected<std::string, std::string> read_text(const std::filesystem::path& path);

// Failures of `replace`, told apart because each has its own message.
enum class WriteStep { Write, Secure };
struct WriteFailure {
  WriteStep step;
  std::string error;
};

// Replaces the file whole (`replace_file`), the new one owner-only (0600) whatever the umask;
// a link at the path is replaced, not followed. The parent directory must exist.
std::expected<void, WriteFailure> replace(const std::filesystem::path& path, std::string_view bytes);

// The file's JSON, the reader's message without its exception tag on failure.
std::expected<Json, std::string> parse(std::string_view text);

// A text member of a settings file: a missing key gives `fallback`; a repeated key, null or a
// non-text value is an error.
std::expected<std::string, std::string> text_member(const Json& object, std::string_view key,
                                                    std::string_view fallback);

}  // namespace studio::SettingsFile
