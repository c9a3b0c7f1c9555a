#pragma once
// Commands over calibration files and the library's calibration programs.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "modules/control/services/configuration/calibration_types.hpp"
#include "modules/control/services/configuration/robot_config.hpp"

namespace studio {
class Application;
class DatabaseManager;
}  // namespace studio

namespace studio::CalibrationController {

std::expected<std::pair<Calibration, bool>, std::string> read_calibration(const std::string& robot_type,
                                                                          const std::string& nickname);
std::expected<void, std::string> write_calibration(const std::string& robot_type, const std::string& nickname,
                                                   const LaterKeyWins<Calibration>& calibration);
std::expected<std::optional<std::uint64_t>, std::string> get_calibration_modified_at(const std::string& robot_type,
                                                                                     const std::string& nickname);
// The request is checked by the dispatcher; the status is the same for every robot.
std::expected<DesktopTeleopCalibrationStatus, std::string> desktop_get_teleop_calibration_status(
    const DesktopTeleopCalibrationStatusConfig& config);

std::expected<void, std::string> remote_auto_calibrate(Application& app, std::shared_ptr<DatabaseManager> database,
                                                       const RemoteCalibrationConfig& config);
std::expected<void, std::string> desktop_auto_calibrate_teleoperator(Application& app,
                                                                     std::shared_ptr<DatabaseManager> database,
                                                                     const DesktopTeleopCalibrationConfig& config);
std::expected<std::vector<DesktopSerialPortInfo>, std::string> desktop_list_serial_ports(Application& app);

}  // namespace studio::CalibrationController
