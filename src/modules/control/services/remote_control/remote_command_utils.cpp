#include "modules/control/services/remote_control/remote_command_utils.hpp"

#include <charconv>
#include <cmath>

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
  if (!path) return;
  LogService::write_log_line(*path, kind_word, line);
}

std::vector<std::string> leader_session_args(std::string_view program, const LeaderArms& arms,
                                             const std::filesystem::path& key_state_file) {
  return {
      "run",
      "--no-sync",
      std::string(program),
      "--robot.type=tandrell_client",
      "--robot.id=tandrell",
      "--robot.remote_ip=" + trim_unicode_whitespace(arms.remote_ip),
      "--teleop.type=bi_tandrell_leader",
      "--teleop.id=tandrell_leader",
      "--teleop.left_arm_port=" + trim_unicode_whitespace(arms.left_arm_port),
      "--teleop.right_arm_port=" + trim_unicode_whitespace(arms.right_arm_port),
      "--teleop_keyboard.type=keyboard",
      "--teleop_keyboard.id=" + trim_unicode_whitespace(arms.keyboard),
      "--teleop_keyboard.input_state_path=" + path_text(key_state_file),
  };
}

std::string format_decimal(double value) {
  if (!std::isfinite(value)) return fmt::format("{}", value);
  if (value == 0) value = 0;  // no "-0"
  char buffer[512];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  if (result.ec != std::errc()) return fmt::format("{}", value);
  return std::string(buffer, result.ptr);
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
  return trim_unicode_whitespace(guarded).substr(1);
}

}  // namespace studio
