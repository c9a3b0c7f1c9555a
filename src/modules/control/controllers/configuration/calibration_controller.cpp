#include "modules/control/controllers/configuration/calibration_controller.hpp"

#include "database/database_manager.hpp"
#include "modules/control/services/configuration/calibration_files.hpp"
#include "modules/control/services/configuration/calibration_programs.hpp"
#include "modules/control/services/configuration/serial_port_probe.hpp"

namespace studio::CalibrationController {

std::expected<std::pair<Calibration, bool>, std::string> read_calibration(const std::string& robot_type,
                                                                          const std::string& nickname) {
  return CalibrationService::read_calibration(robot_type, nickname);
}

std::expected<void, std::string> write_calibration(const std::string& robot_type, const std::string& nickname,
                                                   const LaterKeyWins<Calibration>& calibration) {
  return CalibrationService::write_calibration(robot_type, nickname, calibration.value);
}

std::expected<std::optional<std::uint64_t>, std::string> get_calibration_modified_at(const std::string& robot_type,
                                                                                     const std::string& nickname) {
  return CalibrationService::get_calibration_modified_at(robot_type, nickname);
}

std::expected<DesktopTeleopCalibrationStatus, std::string> desktop_get_teleop_calibration_status(
    const DesktopTeleopCalibrationStatusConfig&) {
  return CalibrationService::desktop_get_teleop_calibration_status();
}

std::expected<void, std::string> remote_auto_calibrate(Application& app, std::shared_ptr<DatabaseManager> database,
                                                       const RemoteCalibrationConfig& config) {
  auto db = require_database(database);
  if (!db) return std::unexpected(db.error());
  return CalibrationService::remote_auto_calibrate(app, config, *db);
}

std::expected<void, std::string> desktop_auto_calibrate_teleoperator(Application& app,
                                                                     std::shared_ptr<DatabaseManager> database,
                                                                     const DesktopTeleopCalibrationConfig& config) {
  auto db = require_database(database);
  if (!db) return std::unexpected(db.error());
  return CalibrationService::desktop_auto_calibrate_teleoperator(app, config, *db);
}

std::expected<std::vector<DesktopSerialPortInfo>, std::string> desktop_list_serial_ports(Application& app) {
  return CalibrationService::desktop_list_serial_ports(app);
}

}  // namespace studio::CalibrationController
