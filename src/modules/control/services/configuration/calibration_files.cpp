/*
 * Maps robots and leader arms to their calibration files and reads, writes or reports on those
 * files. Robot paths are built from type and nickname, leader-arm paths from a fixed type and a
 * device id under the library cache. Reading a robot's calibration may create its file, whereas
 * the time and status queries leave the disk as it is. Errors from path building and file access
 * are returned as text.
 */
#include "modules/control/services/configuration/calibration_files.hpp"

#include <algorithm>

#include "common/text.hpp"
#include "modules/control/services/configuration/robot_file.hpp"
#include "services/directory/directory_service.hpp"
#include "services/robot_files/robot_files_service.hpp"

namespace studio::CalibrationService {
namespace fs = std::filesystem;

namespace {

// The nickname is the file's stem, so "arm" gives "arm.json" in the directory for the robot type.
std::expected<fs::path, std::string> robot_calibration_path(std::string_view robot_type, std::string_view nickname) {
  std::string file_name = std::string(nickname) + ".json";
  return DirectoryService::get_robot_calibration_path(robot_type, file_name);
}

}  // namespace

std::expected<std::pair<Calibration, bool>, std::string> read_calibration(std::string_view robot_type,
                                                                          std::string_view nickname) {
  auto path = robot_calibration_path(robot_type, nickname);
  if (!path) return std::unexpected(path.error());
  // Held until the function returns, so the retired check, the creation of a default file and the
  // read happen as one step for others that take this lock.
  auto files = RobotFilesService::lock_robot_files();
  // A read still on its way for a nickname a rename has left makes no file: the robot's went with it.
  if (RobotFilesService::nickname_retired(nickname)) {
    // A retired nickname without a file gets a default calibration and nothing is written. If the
    // file is there, or the check itself fails, the ordinary path below goes on and reports any
    // error.
    auto present = RobotFile::exists(*path);
    if (present && !*present) return std::pair<Calibration, bool>{Calibration{}, true};
  }
  if (auto made = RobotFile::create_directories(path->parent_path()); !made) return std::unexpected(made.error());

  auto present = RobotFile::exists(*path);
  if (!present) return std::unexpected(present.error());
  if (!*present) {
    // A first read leaves a default file behind, so later reads and time queries find one.
    if (auto written = write_calibration(robot_type, nickname, Calibration{}); !written)
      return std::unexpected(written.error());
    return std::pair<Calibration, bool>{Calibration{}, true};
  }

  auto text = RobotFile::read_text(*path);
  if (!text) return std::unexpected(text.error());
  auto calibration = RobotFile::parse<Calibration>(*text);
  // A file that cannot be parsed is reported and left as it is, not replaced by a default.
  if (!calibration) return std::unexpected("Failed to parse calibration file: " + calibration.error());
  return std::pair<Calibration, bool>{std::move(*calibration), true};
}

// read_calibration calls this while it holds the robot-files lock, so a lock added here would have
// to be re-entrant.
std::expected<void, std::string> write_calibration(std::string_view robot_type, std::string_view nickname,
                                                   const Calibration& calibration) {
  auto path = robot_calibration_path(robot_type, nickname);
  if (!path) return std::unexpected(path.error());
  return RobotFile::write(*path, write_json(calibration));
}

// There are three outcomes: an error, an empty optional when the file does not exist, and
// otherwise its time in milliseconds. A robot not yet calibrated is thus no failure.
std::expected<std::optional<std::uint64_t>, std::string> get_calibration_modified_at(std::string_view robot_type,
                                                                                     std::string_view nickname) {
  auto path = robot_calibration_path(robot_type, nickname);
  if (!path) return std::unexpected(path.error());
  auto present = RobotFile::exists(*path);
  if (!present) return std::unexpected(present.error());
  if (!*present) return std::optional<std::uint64_t>{};
  auto millis = RobotFile::modified_at_millis(*path);
  if (!millis) return std::unexpected(millis.error());
  return std::optional<std::uint64_t>(*millis);
}

std::expected<std::string, std::string> validate_path_segment(std::string_view value, std::string_view label) {
  return DirectoryService::validate_path_segment(value, label);
}

// Both segments are validated before they are joined to the cache path. The id "arm" ends as
// calibration/teleoperators, then the leader type, then arm.json.
std::expected<fs::path, std::string> get_teleop_calibration_path(std::string_view device_id) {
  auto type = validate_path_segment(kLeaderTeleopType, "teleop_type");
  if (!type) return std::unexpected(type.error());
  auto id = validate_path_segment(device_id, "nickname");
  if (!id) return std::unexpected(id.error());
  auto cache = DirectoryService::get_lerobot_cache_dir();
  if (!cache) return std::unexpected(cache.error());
  return *cache / "calibration" / "teleoperators" / *type / (*id + ".json");
}

// Either arm's failed path or file check fails the whole status, while an absent file only makes
// that arm uncalibrated. The pair counts as calibrated when both files exist; their content is not
// read.
std::expected<DesktopTeleopCalibrationStatus, std::string> desktop_get_teleop_calibration_status() {
  auto left = get_teleop_calibration_path(kLeftLeaderId);
  if (!left) return std::unexpected(left.error());
  auto right = get_teleop_calibration_path(kRightLeaderId);
  if (!right) return std::unexpected(right.error());

  DesktopTeleopCalibrationStatus status;
  auto left_present = RobotFile::exists(*left);
  if (!left_present) return std::unexpected(left_present.error());
  auto right_present = RobotFile::exists(*right);
  if (!right_present) return std::unexpected(right_present.error());
  status.leftCalibrated = *left_present;
  status.rightCalibrated = *right_present;
  status.isCalibrated = *left_present && *right_present;

  for (const auto& [path, present] : {std::pair{*left, *left_present}, std::pair{*right, *right_present}}) {
    if (!present) continue;
    auto millis = RobotFile::modified_at_millis(path);
    if (!millis) return std::unexpected(millis.error());
    // Keeps the later of the two times: 1000 for the left and 2500 for the right give 2500. An
    // absent file is skipped, so one arm alone supplies its own time.
    status.modifiedAt = std::max(status.modifiedAt.value_or(0), *millis);
  }
  // This is the directory, not a file. The left path can stand for both because the two differ
  // only in the file name.
  status.calibrationPath = path_text(left->parent_path());
  return status;
}

}  // namespace studio::CalibrationService
