/*
 * Lets one thread stop a calibration that another is running, and puts the calibration files back
 * afterwards. The run registers a stop under its robot's key, attaches its program once spawned
 * and reports when finished; a stop request looks the runs up by that key, ends their programs and
 * waits for that report.
 */
#include "modules/control/services/configuration/calibration_stops.hpp"

#include <chrono>
#include <iostream>
#include <system_error>

#include <fmt/format.h>

#include "core/application.hpp"
#include "modules/control/services/configuration/robot_file.hpp"
#include "modules/control/services/session/robot_operations.hpp"
#include "modules/control/services/session/robot_runs.hpp"
#include "services/process/tree_stop.hpp"

namespace studio::CalibrationService {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// What a calibration program gets after TERM before its tree is killed.
constexpr auto kStopGrace = 2000ms;
// How long a stop waits for the run to have put the old files back and told its end.
constexpr auto kFinishLimit = 30s;

}  // namespace

// Shares the mutex with stop(), so no request falls between the two: either stop() finds the child
// here, or this returns false and the run ends the child itself.
bool CalibrationStop::attach(std::shared_ptr<ChildProcess> child) {
  std::lock_guard lock(mutex_);
  child_ = std::move(child);
  return !asked_;
}

void CalibrationStop::stop() {
  std::shared_ptr<ChildProcess> child;
  {
    std::lock_guard lock(mutex_);
    asked_ = true;
    // Copied so the lock is free while the child is being ended; the run's thread needs it for
    // asked() and finished().
    child = child_;
  }
  run_->stopping();
  if (child) stop_group(child, kStopGrace);
  std::unique_lock lock(mutex_);
  // The predicate also covers a run that finished before the wait began, whose notification is
  // already past.
  finished_changed_.wait_for(lock, kFinishLimit, [&] { return finished_; });
}

bool CalibrationStop::asked() const {
  std::lock_guard lock(mutex_);
  return asked_;
}

void CalibrationStop::finished() {
  {
    std::lock_guard lock(mutex_);
    finished_ = true;
  }
  finished_changed_.notify_all();
}

std::shared_ptr<CalibrationStop> CalibrationStops::add(const std::string& robot, std::shared_ptr<RobotRun> run) {
  auto stop = std::make_shared<CalibrationStop>(std::move(run));
  std::lock_guard lock(mutex_);
  runs_.emplace(robot, stop);
  return stop;
}

void CalibrationStops::remove(const std::string& robot, const std::shared_ptr<CalibrationStop>& stop) {
  std::lock_guard lock(mutex_);
  auto [first, last] = runs_.equal_range(robot);
  // Matched by pointer, as one robot may have several runs and the others must stay registered.
  for (auto it = first; it != last; ++it)
    if (it->second == stop) {
      runs_.erase(it);
      return;
    }
}

// Hands out copies so that no caller stops a run under this lock: a run calls remove() before
// finished(), and would block there while the stop waited for it.
std::vector<std::shared_ptr<CalibrationStop>> CalibrationStops::of(const std::string& robot) const {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<CalibrationStop>> found;
  auto [first, last] = runs_.equal_range(robot);
  for (auto it = first; it != last; ++it) found.push_back(it->second);
  return found;
}

CalibrationFilesBefore::CalibrationFilesBefore(const std::vector<fs::path>& paths) {
  for (const auto& path : paths) {
    auto present = RobotFile::exists(path);
    // A file that cannot be read now is left alone afterwards too.
    if (!present) continue;
    if (!*present) {
      files_.emplace_back(path, std::nullopt);
      continue;
    }
    if (auto bytes = RobotFile::read_bytes(path)) files_.emplace_back(path, std::move(*bytes));
  }
}

void CalibrationFilesBefore::restore() const {
  for (const auto& [path, bytes] : files_) {
    if (!bytes) {
      std::error_code ec;
      fs::remove(path, ec);
      if (ec) std::cerr << "Failed to remove calibration file " << path.string() << ": " << ec.message() << "\n";
      continue;
    }
    auto now = RobotFile::read_bytes(path);
    // An unchanged file is not rewritten; one that cannot be read now is written from the saved
    // bytes.
    if (now && *now == *bytes) continue;
    if (auto written = RobotFile::write_bytes(path, *bytes); !written)
      std::cerr << "Failed to restore calibration file " << path.string() << ": " << written.error() << "\n";
  }
}

std::expected<std::string, std::string> stop_calibration(Application& app, const std::string& nickname) {
  const std::string robot = robot_key(nickname);
  auto runs = app.states().obtain<CalibrationStops>()->of(robot);
  if (runs.empty()) return std::unexpected(fmt::format("No calibration running for nickname: {}", nickname));
  // One after another, so the waits add up: two runs that never report finishing take up to 60 s
  // of waiting.
  for (const auto& run : runs) run->stop();
  return fmt::format("Calibration stopped for nickname: {}", nickname);
}

}  // namespace studio::CalibrationService
