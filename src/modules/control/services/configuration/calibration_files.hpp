#pragma once
// Calibration files of the library cache: robot files read and written for the frontend, the
// leader-arm files reported as a status, and the library's calibration programs and the
// serial-port probe run as children.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "modules/control/services/configuration/calibration_types.hpp"
#include "services/robot_files/robot_files_service.hpp"

namespace studio::CalibrationService {

using RobotFilesService::kLeaderTeleopType;
using RobotFilesService::kLeftLeaderId;
using RobotFilesService::kRightLeaderId;

// The flag is true on every success; the frontend reads only the calibration.
std::expected<std::pair<Calibration, bool>, std::string> read_calibration(std::string_view robot_type,
                                                                          std::string_view nickname);
std::expected<void, std::string> write_calibration(std::string_view robot_type, std::string_view nickname,
                                                   const Calibration& calibration);
std::expected<std::optional<std::uint64_t>, std::string> get_calibration_modified_at(std::string_view robot_type,
                                                                                     std::string_view nickname);

std::expected<std::filesystem::path, std::string> get_teleop_calibration_path(std::string_view device_id);
std::expected<std::string, std::string> validate_path_segment(std::string_view value, std::string_view label);
std::expected<DesktopTeleopCalibrationStatus, std::string> desktop_get_teleop_calibration_status();

}  // namespace studio::CalibrationService
