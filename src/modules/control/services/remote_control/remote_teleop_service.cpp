#include "modules/control/services/remote_control/remote_teleop_service.hpp"

#include <fmt/format.h>

#include "common/json.hpp"
#include "common/text.hpp"
#include "main/application.hpp"
#include "modules/control/services/remote_control/remote_command_utils.hpp"
#include "modules/control/services/remote_control/session_files.hpp"

namespace studio {
namespace fs = std::filesystem;

namespace {

bool blank(std::string_view s) { return trim_unicode_whitespace(s).empty(); }

}  // namespace

std::expected<void, std::string> RemoteTeleopService::validate_config(const RemoteTeleopConfig& c) {
  if (blank(c.nickname)) return std::unexpected(std::string("Teleoperation requires a robot nickname."));
  if (blank(c.remote_ip)) return std::unexpected(std::string("Teleoperation requires a robot host or IP address."));
  if (blank(c.keyboard)) return std::unexpected(std::string("Teleoperation requires a keyboard or input device."));
  if (c.fps <= 0) return std::unexpected(std::string("Teleoperation requires FPS greater than 0."));
  return {};
}

std::vector<std::string> RemoteTeleopService::build_command_args(const RemoteTeleopConfig& c,
                                                                 const fs::path& key_state_file) {
  return {
      "run",
      "--no-sync",
      "lerobot-teleoperate",
      "--robot.type=tandrell_client",
      "--robot.id=tandrell",
      "--robot.remote_ip=" + trim_unicode_whitespace(c.remote_ip),
      "--teleop.type=bi_tandrell_leader",
      "--teleop.id=tandrell_leader",
      "--teleop.left_arm_port=" + trim_unicode_whitespace(c.left_arm_port),
      "--teleop.right_arm_port=" + trim_unicode_whitespace(c.right_arm_port),
      "--teleop_keyboard.type=keyboard",
      "--teleop_keyboard.id=" + trim_unicode_whitespace(c.keyboard),
      "--teleop_keyboard.input_state_path=" + path_text(key_state_file),
      fmt::format("--fps={}", c.fps),
      std::string("--display_data=") + (c.display_data ? "true" : "false"),
  };
}

std::string RemoteTeleopService::start_line(const RemoteTeleopConfig& c) {
  return fmt::format(
      "Starting remote teleop: nickname={}, remote_ip={}, left_arm_port={}, right_arm_port={}, keyboard={}, fps={}",
      c.nickname, c.remote_ip, c.left_arm_port, c.right_arm_port, c.keyboard, c.fps);
}

void RemoteTeleopService::emit_teleop_info(Application& app, std::string_view nickname, std::string_view message) {
  app.emit(kTeleopKind.log_event(), Json(session_line(nickname, message)));
}

std::string RemoteTeleopService::keyboard_state_stem(std::string_view nickname) {
  return "tandrell-keyboard-" + SessionFiles::sanitize_nickname(nickname);
}

std::expected<fs::path, std::string> RemoteTeleopService::create_keyboard_state(std::string_view nickname) {
  auto dir = SessionFiles::private_dir();
  if (!dir) return std::unexpected(dir.error());
  auto file = SessionFiles::create_session_file(*dir, keyboard_state_stem(nickname), ".json", "[]");
  if (!file) return std::unexpected("Failed to update keyboard state at " + file.error());
  return file;
}

std::expected<void, std::string> RemoteTeleopService::write_keyboard_state(const fs::path& path,
                                                                           const std::vector<std::string>& keys) {
  std::string encoded;
  try {
    encoded = Json(keys).dump();
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("Failed to encode keyboard state: {}", e.what()));
  }
  auto written = SessionFiles::rewrite_session_file(path, encoded);
  if (!written)
    return std::unexpected(fmt::format("Failed to update keyboard state at {}: {}", path_text(path), written.error()));
  return {};
}

}  // namespace studio
