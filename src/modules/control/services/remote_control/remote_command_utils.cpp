/*
 * Puts together the argument list that the leader-driven sessions have in common and turns doubles
 * into plain decimal text for such command lines. Neither function keeps any state.
 */
#include "modules/control/services/remote_control/remote_command_utils.hpp"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "common/text.hpp"

namespace studio {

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
  // Without a precision, to_chars gives the shortest digits that round-trip; even the longest
  // finite double needs fewer than 350 characters in fixed form.
  char buffer[512];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  if (result.ec != std::errc()) return fmt::format("{}", value);
  return std::string(buffer, result.ptr);
}

}  // namespace studio
