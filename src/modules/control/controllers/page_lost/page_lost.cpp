/*
 * Acts for a window whose page can no longer act itself: it releases held keys when the page is
 * lost, logs when the page is given up, and carries out a Stop pressed meanwhile. What runs is
 * read from robot_runs, while the process registries kept as application state are what the stops
 * work on. The Stop first logs the running operations, then spawns separate tasks for the remote
 * sessions, the calibrations and the kiosk host. Failures end up in the log, as there is no page
 * to show them.
 */
#include "modules/control/controllers/page_lost/page_lost.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/application.hpp"
#include "database/database_manager.hpp"
#include "modules/control/controllers/kiosk_control/kiosk_commands.hpp"
#include "modules/control/services/configuration/calibration_stops.hpp"
#include "modules/control/services/kiosk_control/kiosk_manual_drive_service.hpp"
#include "modules/control/services/kiosk_control/kiosk_state.hpp"
#include "modules/control/services/remote_control/remote_inference_service.hpp"
#include "modules/control/services/remote_control/remote_record_service.hpp"
#include "modules/control/services/remote_control/remote_replay_service.hpp"
#include "modules/control/services/remote_control/remote_rollout_service.hpp"
#include "modules/control/services/remote_control/remote_session_registry.hpp"
#include "modules/control/services/remote_control/remote_teleop_service.hpp"
#include "modules/control/services/session/robot_runs.hpp"
#include "services/log/log_service.hpp"

namespace studio {

namespace {

// Turns a run's kind code into words for people. An unlisted code comes back as it is, so a new
// kind still shows up in the list; that fallback views the caller's string, which must outlive the
// result.
std::string_view run_kind_name(std::string_view kind) {
  static constexpr std::pair<std::string_view, std::string_view> kNames[] = {
      {"teleop", "teleoperation"},
      {"recording", "recording"},
      {"replay", "replay"},
      {"rollout", "rollout"},
      {"inference", "inference"},
      {RunKind::kCalibration, "calibration"},
      {RunKind::kTeleoperatorCalibration, "teleoperator calibration"},
      {RunKind::kKioskHost, "robot host"},
      {RunKind::kKioskManualDrive, "manual control"},
      {RunKind::kTorqueRelease, "torque release"},
  };
  for (const auto& [code, name] : kNames)
    if (code == kind) return name;
  return kind;
}

// The line is printed and also written to the window log file. A failed write is ignored, so
// logging never holds up what the caller does next.
void log_window_line(Application& app, const std::string& line) {
  LogService::print_line(line);
  (void)LogService::write_app_log_line(app, kWindowLogFile, "window", line);
}

// Each nickname's session of one kind, stopped as its Stop button stops it.
template <class Registry, class Stop>
void stop_sessions(Application& app, const std::shared_ptr<Connection>& db, Stop stop) {
  // No registry means no session of this kind was started, so there is nothing to stop.
  auto registry = app.state<Registry>();
  if (!registry) return;
  // The result is dropped so that one failing stop does not keep the next nickname from its own.
  for (const auto& nickname : registry->nicknames()) (void)stop(app, *registry, db, nickname);
}

}  // namespace

// Releases keys without ending any operation: a key held when the page vanished would otherwise
// never get its key-up. Both services add to the same failures list, and the counts stay 0 where
// nothing was there to release.
void release_keys_of_lost_page(Application& app, const WindowEvent& event) {
  std::vector<std::string> failures;
  std::size_t bridges = 0;
  std::size_t key_files = 0;
  // Only registries that exist: none was made for a kind that never ran.
  if (auto drive = app.state<KioskManualDriveProcess>())
    bridges = KioskManualDriveService::release_all_keys(*drive, &failures);
  auto teleop = app.state<RemoteTeleopProcess>();
  auto record = app.state<RemoteRecordProcess>();
  if (teleop && record) key_files = RemoteTeleopService::release_all_keys(*teleop, *record, &failures);

  // An empty detail would leave bare brackets in the line.
  const std::string why = event.detail.empty() ? "unknown reason" : event.detail;
  std::string line = fmt::format(
      "The page of window {} {} ({}); every held key was released: {} manual drive bridge(s), {} key-state file(s)",
      event.window_label, event.kind == WindowEventKind::PageNotAnswering ? "stopped answering" : "was lost", why,
      bridges, key_files);
  // Each failure is added to the one line, so the log shows the counts and what was missed
  // together.
  for (const auto& failure : failures) line += "; not released: " + failure;
  LogService::print_line(line);
  (void)LogService::write_app_log_line(app, kWindowLogFile, "window", line);
}

void log_page_given_up(Application& app, const WindowEvent& event) {
  log_window_line(app, fmt::format("The page of window {} is not loaded again: {}", event.window_label, event.detail));
}

// Builds one entry per run from its kind and robot: a recording on "arm1" gives "recording
// (arm1)", and a run without a robot gives the bare kind. Missing fields read as empty strings
// instead of throwing.
std::vector<std::string> running_operation_names(Application& app) {
  std::vector<std::string> names;
  const Json listed = robot_runs(app)->list();
  for (const auto& run : listed) {
    const auto kind = run.value("kind", std::string());
    const auto robot = run.value("robot", std::string());
    auto name = robot.empty() ? std::string(run_kind_name(kind)) : fmt::format("{} ({})", run_kind_name(kind), robot);
    // It has no stop: nothing the window's Stop does ends it before it is done.
    if (kind == RunKind::kTorqueRelease) name += Application::kRunsToItsEnd;
    names.push_back(std::move(name));
  }
  return names;
}

// Logs first, then hands the stopping to three spawned tasks, so a slow stop does not hold the
// list back from the log. Torque releases appear in that list but no task here touches them.
void stop_every_robot_operation(Application& app, const WindowEvent& event) {
  // Taken before any stop begins, or runs already ended would be missing from the line.
  const auto running = running_operation_names(app);
  std::string line = fmt::format("The Stop of window {} was pressed while its page was away; stopping: {}",
                                 event.window_label, running.empty() ? std::string("nothing runs") : "");
  // The separator goes before every name but the first: two runs read "replay (a), robot host".
  for (std::size_t i = 0; i < running.size(); ++i) line += (i ? ", " : "") + running[i];
  log_window_line(app, line);

  auto database = app.state<DatabaseManager>();
  auto db = require_database(database);
  // Without a usable database the connection is null and the session stops are still tried with
  // it. The task below captures the shared_ptr by value, which keeps the connection alive until it
  // is done.
  const std::shared_ptr<Connection> connection = db ? *db : nullptr;
  // Side by side: a recording's save or the host's grace must not hold back another's stop.
  app.runtime().spawn([&app, connection] {
    stop_sessions<RemoteTeleopProcess>(app, connection, RemoteTeleopService::stop_teleop);
    stop_sessions<RemoteRecordProcess>(app, connection, RemoteRecordService::stop_record);
    stop_sessions<RemoteReplayProcess>(app, connection, RemoteReplayService::stop_replay);
    stop_sessions<RemoteRolloutProcess>(app, connection, RemoteRolloutService::stop_rollout);
    stop_sessions<RemoteInferenceProcess>(app, connection, RemoteInferenceService::stop_inference);
  });
  app.runtime().spawn([&app] {
    std::vector<std::string> robots;
    for (const auto& run : robot_runs(app)->list()) {
      const auto kind = run.value("kind", std::string());
      if (kind != RunKind::kCalibration && kind != RunKind::kTeleoperatorCalibration) continue;
      const auto robot = run.value("robot", std::string());
      // stop_calibration takes a robot name, not a kind, so a robot listed under both calibration
      // kinds is asked to stop once.
      if (std::find(robots.begin(), robots.end(), robot) == robots.end()) robots.push_back(robot);
    }
    for (const auto& robot : robots) {
      if (auto stopped = CalibrationService::stop_calibration(app, robot); !stopped)
        LogService::print_line("The window's Stop did not stop the calibration: " + stopped.error());
    }
  });
  // database is captured by value, keeping the manager alive after this function has returned.
  app.runtime().spawn([&app, database] {
    auto host = app.state<KioskHostProcess>();
    auto drive = app.state<KioskManualDriveProcess>();
    if (!drive) return;
    // A vector of its own, so the loop is not disturbed when a stop changes the registry.
    const auto hosts = host ? host->nicknames() : std::vector<std::string>{};
    // With no host to stop, stop_kiosk_host is never called, so the bridges must be ended here.
    if (hosts.empty()) KioskManualDriveService::stop_every_kiosk_manual_drive(*drive);
    // Stop Robot's own stop: the bridges first, then the host.
    for (const auto& nickname : hosts) {
      // An error is printed and the loop goes on to the next host.
      if (auto stopped = KioskHostController::stop_kiosk_host(app, *host, *drive, database, nickname); !stopped)
        LogService::print_line("The window's Stop did not stop the robot host: " + stopped.error());
    }
  });
}

}  // namespace studio
