#pragma once
// What names a supervised session kind and how its lines read: the display form of a command
// line, the per-kind log file under the project root and the texts of a child's end.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace studio {

// What names a session kind: its log file and prefix, its events and its command-log rows.
struct RemoteKind {
  std::string_view word;        // "teleop": logs/teleop.log, prefix, "teleop-log"
  std::string_view title;       // "Teleop": "Teleop process terminated (...)"
  std::string_view robot_type;  // command-log robot type
  std::string_view operation_kind;  // "teleop": its "robot-operation" events and read
  std::string log_event() const { return std::string(word) + "-log"; }
  std::string shutdown_event() const { return std::string(word) + "-process-shutdown"; }
};

// "uv" and the arguments joined by single blanks, unquoted; never the resolved uv path.
std::string format_command_for_display(const std::vector<std::string>& args);

std::expected<std::filesystem::path, std::string> process_log_path(std::string_view kind_word);
// Never fails toward the caller.
void write_process_log(std::string_view kind_word, std::string_view line);

// "Some(3)" or "None".
std::string format_optional_number(std::optional<int> value);
// "Teleop process terminated (code=Some(0), signal=None)"
std::string termination_line(std::string_view title, std::optional<int> code, std::optional<int> signal);

// "[nickname] line", the payload text of every "<kind>-log" event.
std::string session_line(std::string_view nickname, std::string_view line);

// Invalid UTF-8 replaced, trailing whitespace removed.
std::string clean_output_line(std::string_view raw);

}  // namespace studio
