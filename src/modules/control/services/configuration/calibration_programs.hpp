#pragma once
// The library's two calibration programs, run once as children: their command lines, how their
// output is logged, and how a failure hidden behind a clean exit is recognised.
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "modules/control/services/configuration/calibration_types.hpp"

namespace studio {

class Application;
class Connection;

// A child's end and everything it wrote, each stream read to its end.
struct CapturedOutput {
  std::optional<int> exit_code;  // set when the child exited
  std::optional<int> signal;     // set when a signal ended it
  std::string stdout_bytes;
  std::string stderr_bytes;
  bool success() const { return exit_code && *exit_code == 0; }
};

namespace CalibrationService {

inline constexpr std::string_view kRobotActionsLog = "robot-actions.log";
inline constexpr std::string_view kCalibrationLogPrefix = "calibration";
inline constexpr std::string_view kRemoteCalibrateLabel = "Remote auto calibrate";
inline constexpr std::string_view kTeleopCalibrateLabel = "Desktop teleoperator calibrate";
inline constexpr std::string_view kAcceptedTeleopType = "bi_tandrell_leader";

// The robot program is given the robot's key as its id (robot_key): the name of its calibration file.
std::vector<std::string> remote_calibration_command_args(std::string_view nickname, bool full_reset);
std::vector<std::string> desktop_teleop_calibration_command_args(std::string_view left_port,
                                                                 std::string_view right_port);

// (stdout text, stderr text): lossy UTF-8, white space trimmed at both ends.
std::pair<std::string, std::string> decode_output_text(const CapturedOutput& output);
std::vector<std::string> format_process_output_log_lines(std::string_view label, std::string_view stream,
                                                         std::string_view text);
void write_process_output_logs(Application& app, std::string_view label, const CapturedOutput& output);
// Nothing for a successful run, else the failure text.
std::optional<std::string> validate_calibration_command_output(const CapturedOutput& output);

std::expected<void, std::string> remote_auto_calibrate(Application& app, const RemoteCalibrationConfig& config,
                                                       std::shared_ptr<Connection> db);
// Whether a calibration of the kiosk's arms runs now: counted from its start's acceptance to
// its reply, so a page loaded meanwhile learns it from here rather than from its own memory.
struct KioskCalibrationActivity {
  std::atomic<int> runs{0};
};
bool is_kiosk_calibration_running(KioskCalibrationActivity& activity);
std::expected<void, std::string> desktop_auto_calibrate_teleoperator(Application& app,
                                                                     const DesktopTeleopCalibrationConfig& config,
                                                                     std::shared_ptr<Connection> db);
// Whether a desktop teleoperator calibration of the robot runs now (any spelling of its nickname).
bool is_teleoperator_calibration_running(Application& app, const std::string& nickname);

}  // namespace CalibrationService
}  // namespace studio
