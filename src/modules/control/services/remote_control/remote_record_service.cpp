#include "modules/control/services/remote_control/remote_record_service.hpp"

#include <fmt/format.h>

#include "common/json.hpp"
#include "common/text.hpp"
#include "main/application.hpp"
#include "modules/control/services/remote_control/remote_command_utils.hpp"

namespace studio {
namespace fs = std::filesystem;

namespace {

bool blank(std::string_view s) { return trim_unicode_whitespace(s).empty(); }

std::unexpected<std::string> refuse(const char* message) { return std::unexpected(std::string(message)); }

}  // namespace

std::expected<void, std::string> RemoteRecordService::validate_config(const RemoteRecordConfig& c) {
  if (blank(c.robot_id)) return refuse("Recording requires a stable robot ID.");
  if (blank(c.nickname)) return refuse("Recording requires a robot nickname.");
  if (blank(c.remote_ip)) return refuse("Recording requires a robot host or IP address.");
  if (blank(c.keyboard)) return refuse("Recording requires a keyboard or input device.");
  if (blank(c.repo_id)) return refuse("Recording requires a dataset repo ID or path.");
  if (c.num_episodes <= 0) return refuse("Recording requires the number of episodes to be greater than 0.");
  // Written so that NaN fails too.
  if (!(c.episode_time_s > 0)) return refuse("Recording requires episode time to be greater than 0.");
  if (!(c.reset_time_s >= 0)) return refuse("Recording requires reset time to be 0 or greater.");
  if (blank(c.single_task)) return refuse("Recording requires a task description.");
  return {};
}

std::vector<std::string> RemoteRecordService::build_command_args(const RemoteRecordConfig& c,
                                                                 const fs::path& key_state_file) {
  return {
      "run",
      "--no-sync",
      "lerobot-record",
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
      "--dataset.repo_id=" + trim_unicode_whitespace(c.repo_id),
      fmt::format("--dataset.num_episodes={}", c.num_episodes),
      "--dataset.episode_time_s=" + format_decimal(c.episode_time_s),
      "--dataset.reset_time_s=" + format_decimal(c.reset_time_s),
      "--dataset.single_task=" + trim_unicode_whitespace(c.single_task),
      "--dataset.fps=30",
      std::string("--display_data=") + (c.display_data ? "true" : "false"),
      "--dataset.push_to_hub=false",
  };
}

std::string RemoteRecordService::start_line(const RemoteRecordConfig& c) {
  return fmt::format(
      "Starting remote record: nickname={}, remote_ip={}, repo_id={}, num_episodes={}, episode_time_s={}, "
      "reset_time_s={}",
      c.nickname, c.remote_ip, c.repo_id, c.num_episodes, format_decimal(c.episode_time_s),
      format_decimal(c.reset_time_s));
}

void RemoteRecordService::emit_record_info(Application& app, std::string_view nickname, std::string_view message) {
  app.emit(kRecordKind.log_event(), Json(session_line(nickname, message)));
}

}  // namespace studio
