#pragma once
// A calibration moves the arms until its program ends, so it gets a stop like every other run
// that holds them: asked from another thread, before or after its program exists, and one
// that leaves the calibration files as they were before the run.
#include <condition_variable>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace studio {

class Application;
class ChildProcess;
class RobotRun;

namespace CalibrationService {

// What a stopped calibration answers, and what its command-log row and end say.
inline constexpr std::string_view kCalibrationStoppedText = "Calibration stopped.";

class CalibrationStop {
 public:
  // The run is shared: a stop that found it may still be telling it stopping as it ends.
  explicit CalibrationStop(std::shared_ptr<RobotRun> run) : run_(std::move(run)) {}
  // The run's program, once it exists; false when a stop was asked before (it must go at once).
  bool attach(std::shared_ptr<ChildProcess> child);
  // Ends the program's whole tree, then waits (within a bound) for the run to have told its end.
  void stop();
  bool asked() const;
  void finished();

 private:
  const std::shared_ptr<RobotRun> run_;
  mutable std::mutex mutex_;
  std::condition_variable finished_changed_;
  std::shared_ptr<ChildProcess> child_;  // guarded by mutex_
  bool asked_ = false;                   // guarded by mutex_
  bool finished_ = false;                // guarded by mutex_
};

// The calibration runs of this program by robot (its key), for their stop command.
class CalibrationStops {
 public:
  std::shared_ptr<CalibrationStop> add(const std::string& robot, std::shared_ptr<RobotRun> run);
  void remove(const std::string& robot, const std::shared_ptr<CalibrationStop>& stop);
  std::vector<std::shared_ptr<CalibrationStop>> of(const std::string& robot) const;

 private:
  mutable std::mutex mutex_;
  std::multimap<std::string, std::shared_ptr<CalibrationStop>> runs_;  // guarded by mutex_
};

// The calibration files a run may write, as they were before it: a stopped run's file, maybe
// cut short, gives way to the old one (or goes, where there was none).
class CalibrationFilesBefore {
 public:
  explicit CalibrationFilesBefore(const std::vector<std::filesystem::path>& paths);
  void restore() const;

 private:
  std::vector<std::pair<std::filesystem::path, std::optional<std::string>>> files_;
};

// Stops every calibration of the robot (any spelling of its nickname) and answers once each has ended.
std::expected<std::string, std::string> stop_calibration(Application& app, const std::string& nickname);

}  // namespace CalibrationService
}  // namespace studio
