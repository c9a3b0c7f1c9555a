#pragma once
// Commands over calibration files and the library's calibration programs.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "modules/control/services/configuration/calibration_types.hpp"
#include "modules/control/services/configuration/robot_config.hpp"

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

}  // namespace studio::CalibrationController
