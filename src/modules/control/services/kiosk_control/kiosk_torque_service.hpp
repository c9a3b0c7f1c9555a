#pragma once
// Torque release of both arms: stops what holds the arms' serial ports (the manual-drive
// bridge, then the host), then runs the library's untorque module through uv.
#include <atomic>
#include <chrono>
#include <expected>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "modules/control/services/kiosk_control/kiosk_state.hpp"
#include "modules/control/services/session/robot_runs.hpp"

namespace studio {

class Application;
class Connection;

// Whether a torque release runs now: counted from its start's acceptance to its reply. While
// it stops the host, the host still answers as active; this is what tells a page it is going.
struct KioskTorqueReleaseActivity {
  std::atomic<int> runs{0};
};

namespace KioskTorqueService {

// A hung utility must not hold the command for ever; the arms answer in seconds.
inline constexpr std::chrono::seconds kUtilityTimeLimit{120};

struct TorqueTimings {
  std::chrono::milliseconds port_release_pause{500};
  std::chrono::milliseconds utility_limit = kUtilityTimeLimit;
};

std::expected<std::string, std::string> normalize_nickname(std::string_view nickname);
std::vector<std::string> build_command_args(const std::string& nickname);
void emit_log(Application& app, const std::string& nickname, const std::string& message);
std::expected<std::string, std::string> run_command(Application& app, const std::string& nickname,
                                                    const std::string& program, const std::string& working_dir,
                                                    const std::map<std::string, std::string>& env,
                                                    const std::vector<std::string>& args,
                                                    std::chrono::milliseconds limit = kUtilityTimeLimit,
                                                    std::vector<int> held_fds = {},
                                                    std::shared_ptr<RobotRun> run = nullptr);

std::expected<std::string, std::string> untorque_kiosk_robot_arms(Application& app, KioskHostProcess& host,
                                                                  KioskManualDriveProcess& manual_drive,
                                                                  std::shared_ptr<Connection> db,
                                                                  const std::string& nickname,
                                                                  TorqueTimings timings = {});
bool is_kiosk_torque_release_running(KioskTorqueReleaseActivity& activity);

}  // namespace KioskTorqueService
}  // namespace studio
