#pragma once
// Helpers every remote-control session kind shares: the display form of a command line,
// the per-kind log file under the project root, number formats of the command lines and
// the texts of a child's end.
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
  std::string log_event() const { return std::string(word) + "-log"; }
  std::string shutdown_event() const { return std::string(word) + "-process-shutdown"; }
};

inline constexpr RemoteKind kTeleopKind{"teleop", "Teleop", "tandrell"};
inline constexpr RemoteKind kRecordKind{"record", "Record", "tandrell-record"};
inline constexpr RemoteKind kReplayKind{"replay", "Replay", "tandrell-replay"};
inline constexpr RemoteKind kRolloutKind{"rollout", "Rollout", "tandrell-rollout"};
inline constexpr RemoteKind kInferenceKind{"inference", "Inference", "tandrell-inference"};

// The arms a remote session drives: the robot's client on the host and the two-arm leader
// with its keyboard.
struct LeaderArms {
  std::string_view remote_ip;
  std::string_view left_arm_port;
  std::string_view right_arm_port;
  std::string_view keyboard;
};
// The arguments record and teleoperation share: uv's run of `program` with the client, the
// leader and the keyboard reading its key state from `key_state_file`.
std::vector<std::string> leader_session_args(std::string_view program, const LeaderArms& arms,
                                             const std::filesystem::path& key_state_file);

// "uv" and the arguments joined by single blanks, unquoted; never the resolved uv path.
std::string format_command_for_display(const std::vector<std::string>& args);

std::expected<std::filesystem::path, std::string> process_log_path(std::string_view kind_word);
// Never fails toward the caller.
void write_process_log(std::string_view kind_word, std::string_view line);

// Shortest decimal that reads back to the same value, never with an exponent: 60 -> "60",
// 2.5 -> "2.5".
std::string format_decimal(double value);

// "Some(3)" or "None".
std::string format_optional_number(std::optional<int> value);
// "Teleop process terminated (code=Some(0), signal=None)"
std::string termination_line(std::string_view title, std::optional<int> code, std::optional<int> signal);

// "[nickname] line", the payload text of every "<kind>-log" event.
std::string session_line(std::string_view nickname, std::string_view line);

// Invalid UTF-8 replaced, trailing whitespace removed.
std::string clean_output_line(std::string_view raw);

}  // namespace studio
