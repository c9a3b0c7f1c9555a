/*
 * Tracks operations on robots and tells the pages of each phase change. begin() lists a run and
 * sends its starting event; every later change passes through advance(), which checks the order,
 * updates the run and emits under the run's own mutex. Locks nest one way: advance() holds the
 * run's mutex while forget() takes the list's. list() can call record() under the list's mutex
 * because record() reads only atomics and constants and locks nothing.
 */
#include "modules/control/services/session/robot_runs.hpp"

#include <algorithm>
#include <utility>

#include "core/application.hpp"

namespace studio {

std::string_view run_phase_text(RunPhase phase) {
  switch (phase) {
    case RunPhase::Starting: return "starting";
    case RunPhase::Running: return "running";
    case RunPhase::Stopping: return "stopping";
    case RunPhase::Saving: return "saving";
    case RunPhase::Ended: return "ended";
  }
  return "ended";
}

namespace {

std::string_view how_text(RunEnd::How how) {
  switch (how) {
    case RunEnd::How::Completed: return "completed";
    case RunEnd::How::Failed: return "failed";
    case RunEnd::How::Crashed: return "crashed";
    case RunEnd::How::Stopped: return "stopped";
  }
  return "failed";
}

}  // namespace

RunEnd RunEnd::of(const ExitStatus& status, bool stop_asked, std::optional<std::string> message) {
  RunEnd end;
  end.exit_code = status.code;
  end.message = std::move(message);
  // The stop is tested before the code: a child that exits with 0 after a stop reads "stopped",
  // and its exitCode still goes out as 0.
  if (stop_asked)
    end.how = How::Stopped;
  else if (!status.code)
    end.how = How::Crashed;
  else
    end.how = *status.code == 0 ? How::Completed : How::Failed;
  return end;
}

RunEnd RunEnd::failure(std::string message) { return RunEnd{How::Failed, std::nullopt, std::move(message)}; }

Json RunEnd::to_json() const {
  Json out = Json::object();
  out["exitCode"] = exit_code ? Json(*exit_code) : Json(nullptr);
  out["how"] = std::string(how_text(how));
  out["message"] = message ? Json(*message) : Json(nullptr);
  return sorted_object(std::move(out));
}

RobotRun::RobotRun(Application& app, std::weak_ptr<RobotRuns> runs, std::string robot, std::string kind)
    : app_(app), runs_(std::move(runs)), robot_(std::move(robot)), kind_(std::move(kind)) {}

Json RobotRun::record() const {
  Json out = Json::object();
  out["kind"] = kind_;
  out["phase"] = std::string(run_phase_text(phase()));
  out["robot"] = robot_;
  return sorted_object(std::move(out));
}

void RobotRun::set_release(std::function<void()> release) {
  std::lock_guard lock(mutex_);
  release_ = std::move(release);
}

bool RobotRun::advance(RunPhase phase, const RunEnd* end) {
  std::lock_guard lock(mutex_);
  // Phases compare by their order in the enum, so a repeat or a step back is refused while a skip
  // is allowed: stopping() after Saving changes nothing, but Starting may go straight to Ended.
  if (phase_.load() >= phase) return false;
  if (phase == RunPhase::Stopping) stop_asked_.store(true);
  phase_.store(phase);
  // The robot is free and the run out of the list before the end is told.
  if (phase == RunPhase::Ended) {
    // The callback runs with mutex_ held, so it must not change this run's phase or call
    // set_release(), which would deadlock. forget() then drops the list's reference, so the caller
    // needs its own to keep the run alive through this call.
    if (auto release = std::exchange(release_, nullptr)) release();
    if (auto runs = runs_.lock()) runs->forget(this);
  }
  Json payload = record();
  payload["end"] = end ? end->to_json() : Json(nullptr);
  app_.emit(kRobotOperationEvent, sorted_object(std::move(payload)));
  return true;
}

std::shared_ptr<RobotRun> RobotRuns::begin(Application& app, std::string robot, std::string_view kind) {
  auto run = std::make_shared<RobotRun>(app, weak_from_this(), std::move(robot), std::string(kind));
  {
    // Listed before the event goes out, so a page that asks on hearing it finds the run.
    std::lock_guard lock(mutex_);
    runs_.push_back(run);
  }
  Json payload = run->record();
  payload["end"] = nullptr;
  app.emit(kRobotOperationEvent, sorted_object(std::move(payload)));
  return run;
}

Json RobotRuns::list() {
  std::lock_guard lock(mutex_);
  Json out = Json::array();
  for (const auto& run : runs_) out.push_back(run->record());
  return out;
}

void RobotRuns::forget(const RobotRun* run) {
  std::lock_guard lock(mutex_);
  runs_.remove_if([run](const std::shared_ptr<RobotRun>& held) { return held.get() == run; });
}

std::shared_ptr<RobotRuns> robot_runs(Application& app) { return app.states().obtain<RobotRuns>(); }

Json robot_operations_now(Application& app) { return robot_runs(app)->list(); }

}  // namespace studio
