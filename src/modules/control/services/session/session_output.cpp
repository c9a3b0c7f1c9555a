/*
 * Builds the texts and log paths of supervised sessions. process_log_path() places a kind's log
 * under the current project directory or passes on the lookup error, and write_process_log()
 * relies on it for where to write. The other functions are string helpers that keep no state.
 */
#include "modules/control/services/session/session_output.hpp"

#include <fmt/format.h>

#include "common/text.hpp"
#include "services/directory/directory_service.hpp"
#include "services/log/log_service.hpp"

namespace studio {

std::string format_command_for_display(const std::vector<std::string>& args) {
  std::string text = "uv";
  for (const auto& a : args) {
    text += ' ';
    text += a;
  }
  return text;
}

std::expected<std::filesystem::path, std::string> process_log_path(std::string_view kind_word) {
  auto root = DirectoryService::get_current_dir();
  if (!root) return std::unexpected(root.error());
  return *root / "logs" / (std::string(kind_word) + ".log");
}

void write_process_log(std::string_view kind_word, std::string_view line) {
  auto path = process_log_path(kind_word);
  // Without a project directory the line is dropped, and the caller is not told.
  if (!path) return;
  LogService::write_log_line(*path, kind_word, line);
}

std::string format_optional_number(std::optional<int> value) {
  return value ? fmt::format("Some({})", *value) : std::string("None");
}

std::string termination_line(std::string_view title, std::optional<int> code, std::optional<int> signal) {
  return fmt::format("{} process terminated (code={}, signal={})", title, format_optional_number(code),
                     format_optional_number(signal));
}

std::string session_line(std::string_view nickname, std::string_view line) {
  return fmt::format("[{}] {}", nickname, line);
}

std::string clean_output_line(std::string_view raw) {
  // A leading guard character keeps the leading whitespace; only the end is trimmed.
  std::string guarded = "x" + lossy_utf8(raw);
  // The guard goes once the end is trimmed: "  42 " becomes "x  42 ", then "x  42", then "  42". A
  // blank line leaves just "x" and so gives "".
  return trim_unicode_whitespace(guarded).substr(1);
}

}  // namespace studio
