/*
 * Plain records passed between the calibration code and its callers, each followed further down by
 * a RecordFields table for the JSON codec. A table pairs key strings with member pointers, so a
 * record's JSON names are set there and not by the struct itself. A new member therefore needs an
 * entry in its table as well.
 */
#pragma once
// Calibration records: the library's per-device calibration files, the leader-arm status and
// the arguments and results of the calibration programs and the serial-port probe.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "common/json_codec.hpp"

namespace studio {

// The homing offset is the one signed value; the others cannot hold a negative number.
struct MotorCalibration {
  std::uint32_t id = 0;
  std::uint32_t drive_mode = 0;
  std::int32_t homing_offset = 0;
  std::uint32_t range_min = 0;
  std::uint32_t range_max = 0;
};

// Motor name to its calibration.
using Calibration = std::map<std::string, MotorCalibration>;

struct DesktopTeleopCalibrationStatus {
  bool isCalibrated = false;
  bool leftCalibrated = false;
  bool rightCalibrated = false;
  // Optional, so that having no time to report differs from a time of 0.
  std::optional<std::uint64_t> modifiedAt;
  std::optional<std::string> calibrationPath;
};

struct DesktopTeleopCalibrationStatusConfig {
  std::string nickname;
  std::string teleop_type;
};

// The nickname is turned into the robot's key before use, and the key must be a valid path
// segment. Together with the type it selects the files a stopped run restores: type `x` and key
// `r1` give `r1.json` under `x`, and `r1_left.json` and `r1_right.json` under `x_follower`.
struct RemoteCalibrationConfig {
  std::string nickname;
  std::string robot_type;
  bool full_reset = false;
};

// The type and both ports are trimmed before they are checked, so a port of blanks is refused as
// empty. Only the type in kAcceptedTeleopType is taken, and both ports are claimed for the whole
// run.
struct DesktopTeleopCalibrationConfig {
  std::string nickname;
  std::string teleop_type;
  std::string left_arm_port;
  std::string right_arm_port;
};

struct DesktopSerialPortInfo {
  std::string port;
  std::vector<std::uint8_t> motorIds;
  std::optional<std::string> suggestedArm;
  bool isComplete = false;
  // Kept beside the port name, so a port whose probe failed can still be listed with its reason.
  std::optional<std::string> probeError;
};

// A specialization must be declared before anything makes the compiler instantiate the template
// for that type, which is why the tables sit in the same header as the records.
template <>
struct RecordFields<MotorCalibration> {
  static constexpr std::string_view name = "MotorCalibration";
  static constexpr auto fields = std::make_tuple(
      field("id", &MotorCalibration::id), field("drive_mode", &MotorCalibration::drive_mode),
      field("homing_offset", &MotorCalibration::homing_offset), field("range_min", &MotorCalibration::range_min),
      field("range_max", &MotorCalibration::range_max));
};

// The keys are separate literals: renaming a member leaves its key as it was, and changing a key
// changes the JSON that readers and writers must agree on.
template <>
struct RecordFields<DesktopTeleopCalibrationStatus> {
  static constexpr std::string_view name = "DesktopTeleopCalibrationStatus";
  static constexpr auto fields = std::make_tuple(
      field("isCalibrated", &DesktopTeleopCalibrationStatus::isCalibrated),
      field("leftCalibrated", &DesktopTeleopCalibrationStatus::leftCalibrated),
      field("rightCalibrated", &DesktopTeleopCalibrationStatus::rightCalibrated),
      field("modifiedAt", &DesktopTeleopCalibrationStatus::modifiedAt),
      field("calibrationPath", &DesktopTeleopCalibrationStatus::calibrationPath));
};

template <>
struct RecordFields<DesktopTeleopCalibrationStatusConfig> {
  static constexpr std::string_view name = "DesktopTeleopCalibrationStatusConfig";
  static constexpr auto fields = std::make_tuple(field("nickname", &DesktopTeleopCalibrationStatusConfig::nickname),
                                                 field("teleop_type", &DesktopTeleopCalibrationStatusConfig::teleop_type));
};

// This record's keys are in snake case, unlike the camel case of the status and port records, so
// spell a new key as its neighbours are.
template <>
struct RecordFields<RemoteCalibrationConfig> {
  static constexpr std::string_view name = "RemoteCalibrationConfig";
  static constexpr auto fields = std::make_tuple(field("nickname", &RemoteCalibrationConfig::nickname),
                                                 field("robot_type", &RemoteCalibrationConfig::robot_type),
                                                 field("full_reset", &RemoteCalibrationConfig::full_reset));
};

template <>
struct RecordFields<DesktopTeleopCalibrationConfig> {
  static constexpr std::string_view name = "DesktopTeleopCalibrationConfig";
  static constexpr auto fields = std::make_tuple(field("nickname", &DesktopTeleopCalibrationConfig::nickname),
                                                 field("teleop_type", &DesktopTeleopCalibrationConfig::teleop_type),
                                                 field("left_arm_port", &DesktopTeleopCalibrationConfig::left_arm_port),
                                                 field("right_arm_port", &DesktopTeleopCalibrationConfig::right_arm_port));
};

template <>
struct RecordFields<DesktopSerialPortInfo> {
  static constexpr std::string_view name = "DesktopSerialPortInfo";
  static constexpr auto fields = std::make_tuple(
      field("port", &DesktopSerialPortInfo::port), field("motorIds", &DesktopSerialPortInfo::motorIds),
      field("suggestedArm", &DesktopSerialPortInfo::suggestedArm),
      field("isComplete", &DesktopSerialPortInfo::isComplete),
      field("probeError", &DesktopSerialPortInfo::probeError));
};

}  // namespace studio
