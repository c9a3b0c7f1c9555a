#pragma once
// Small text helpers shared across the core: UTF-8 checks, Unicode-aware trimming and the
// quoted "debug" form used inside error messages.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace studio {

bool is_valid_utf8(std::string_view text);
// Invalid sequences become U+FFFD.
std::string lossy_utf8(std::string_view text);
std::string path_text(const std::filesystem::path& path);  // lossy UTF-8 of the native bytes

// Trims Unicode White_Space from both ends (invalid UTF-8 is left as it is).
std::string trim_unicode_whitespace(std::string_view text);
// Whether the text is empty or only Unicode White_Space.
inline bool blank(std::string_view text) { return trim_unicode_whitespace(text).empty(); }
// Trims Unicode White_Space from the end only.
std::string trim_unicode_whitespace_end(std::string_view text);
// The first run of characters that are not Unicode White_Space; empty when there is none.
std::string first_unicode_word(std::string_view text);
std::string ascii_lowercase(std::string_view text);
// The pieces between runs of Unicode White_Space, none empty.
std::vector<std::string> split_unicode_whitespace(std::string_view text);
// Lower-cases every code point of valid UTF-8 text (the C.UTF-8 mapping).
std::string unicode_lowercase(std::string_view text);

// A text in double quotes with escapes for quotes, backslashes and control characters.
std::string debug_quoted(std::string_view text);
// ["a", "b"] in that debug form.
std::string debug_list(const std::vector<std::string>& items);

// The system error text for an errno value: "No such file or directory (os error 2)".
std::string os_error_text(int error_number);
std::string os_error_text(const std::error_code& ec);

}  // namespace studio
