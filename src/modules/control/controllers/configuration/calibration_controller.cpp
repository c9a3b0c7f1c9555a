/*
 * Forwards calibration commands to CalibrationService and hands its results back unchanged, errors
 * included. The layer adapts parameters: wrappers needed for decoding a request are taken off
 * here, so the service sees plain values.
 */
#include "modules/control/controllers/configuration/calibration_controller.hpp"

#include "modules/control/services/configuration/calibration_files.hpp"
#include "modules/control/services/configuration/calibration_programs.hpp"

namespace studio::CalibrationController {

std::expected<std::pair<Calibration, bool>, std::string> read_calibration(const std::string& robot_type,
                                                                          const std::string& nickname) {
  return CalibrationService::read_calibration(robot_type, nickname);
}

// Passes on the Calibration inside the wrapper; LaterKeyWins matters to the request's decoding and
// goes no further than this call.
std::expected<void, std::string> write_calibration(const std::string& robot_type, const std::string& nickname,
                                                   const LaterKeyWins<Calibration>& calibration) {
  return CalibrationService::write_calibration(robot_type, nickname, calibration.value);
}

std::expected<std::optional<std::uint64_t>, std::string> get_calibration_modified_at(const std::string& robot_type,
                                                                                     const std::string& nickname) {
  return CalibrationService::get_calibration_modified_at(robot_type, nickname);
}

// The parameter stays unnamed because the value is not used, yet its type must remain for the
// command table to decode the request against.
std::expected<DesktopTeleopCalibrationStatus, std::string> desktop_get_teleop_calibration_status(
    const DesktopTeleopCalibrationStatusConfig&) {
  return CalibrationService::desktop_get_teleop_calibration_status();
}

}  // namespace studio::CalibrationController
