#pragma once
// What runs on the robots, as the pages are told it. Every operation that holds a robot, of
// every kind and in both modes, is one `RobotRun` from its accepted start to its end, shared
// by whatever starts, watches and stops it. Its phases only move forward (starting, running,
// stopping, saving, ended) and each change goes out once as "robot-operation"
// {"robot", "kind", "phase", "end"}; the end goes out exactly once, with how the operation
// ended, once it no longer holds the robot. `RobotRuns` lists the runs that have not ended,
// for a page that loads or comes back while they run: a run leaves the list before its end
// is sent, so a page that hears of the end and asks finds it gone.
#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "services/process/child_process.hpp"

namespace studio {

class Application;
class RobotRuns;

inline constexpr std::string_view kRobotOperationEvent = "robot-operation";

// The kinds as the pages name them; the five desktop sessions' come with their names
// (`RemoteKind::operation_kind`).
namespace RunKind {
inline constexpr std::string_view kCalibration = "calibration";
inline constexpr std::string_view kTeleoperatorCalibration = "teleoperator-calibration";
inline constexpr std::string_view kKioskHost = "kiosk-host";
inline constexpr std::string_view kKioskManualDrive = "kiosk-manual-drive";
inline constexpr std::string_view kTorqueRelease = "torque-release";
}  // namespace RunKind

enum class RunPhase { Starting, Running, Stopping, Saving, Ended };
// "starting", "running", "stopping", "saving", "ended".
std::string_view run_phase_text(RunPhase phase);

// How an operation ended.
struct RunEnd {
  enum class How { Completed, Failed, Crashed, Stopped };
  How how = How::Completed;
  std::optional<int> exit_code;  // none when a signal or an unknown cause ended it
  std::optional<std::string> message;

  // After a stop was asked: stopped, whatever the status. By itself: completed with 0, failed
  // with another code, crashed with none.
  static RunEnd of(const ExitStatus& status, bool stop_asked, std::optional<std::string> message = std::nullopt);
  // A start that gave up, or a run that could not be followed to its end.
  static RunEnd failure(std::string message);
  Json to_json() const;
};

class RobotRun {
 public:
  RobotRun(Application& app, std::weak_ptr<RobotRuns> runs, std::string robot, std::string kind);
  RobotRun(const RobotRun&) = delete;
  RobotRun& operator=(const RobotRun&) = delete;

  const std::string& robot() const { return robot_; }
  const std::string& kind() const { return kind_; }
  RunPhase phase() const { return phase_.load(); }
  bool ended() const { return phase() == RunPhase::Ended; }
  // Whether a stop was asked before it ended (it reached stopping).
  bool stop_asked() const { return stop_asked_.load(); }

  // Each is sent once, and only when the run has not gone past it.
  void running() { advance(RunPhase::Running, nullptr); }
  void stopping() { advance(RunPhase::Stopping, nullptr); }
  void saving() { advance(RunPhase::Saving, nullptr); }
  // The first end counts; false for the later ones.
  bool end(const RunEnd& end) { return advance(RunPhase::Ended, &end); }

  // Run once, just before the end is sent: what lets go of the robot where the run's owner
  // would only do so after it (a run that holds the robot for as long as one call lasts).
  void set_release(std::function<void()> release);

  // {"kind", "phase", "robot"} as the read lists it.
  Json record() const;

 private:
  bool advance(RunPhase phase, const RunEnd* end);

  Application& app_;
  std::weak_ptr<RobotRuns> runs_;
  const std::string robot_;
  const std::string kind_;
  std::mutex mutex_;  // held while a change is sent, so a run's events go out in order
  std::atomic<RunPhase> phase_{RunPhase::Starting};
  std::atomic<bool> stop_asked_{false};
  std::function<void()> release_;  // guarded by mutex_
};

class RobotRuns : public std::enable_shared_from_this<RobotRuns> {
 public:
  // A run of `kind` on `robot` (the nickname as the start was given it), sent as starting.
  std::shared_ptr<RobotRun> begin(Application& app, std::string robot, std::string_view kind);
  // The runs that have not ended, oldest first: [{"kind", "phase", "robot"}].
  Json list();

 private:
  friend class RobotRun;
  void forget(const RobotRun* run);

  std::mutex mutex_;
  std::list<std::shared_ptr<RobotRun>> runs_;  // guarded by mutex_
};

// The program's runs.
std::shared_ptr<RobotRuns> robot_runs(Application& app);
// `get_robot_operations`.
Json robot_operations_now(Application& app);

}  // namespace studio
