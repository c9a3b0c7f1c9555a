// Running a calibration program once: start line, runtime, child, command-log row, output
// logged and checked, row closed.
#include <atomic>
#include <iostream>
#include <mutex>
#include <set>
#include <stop_token>

#include <fmt/format.h>

#include "common/text.hpp"
#include "core/application.hpp"
#include "modules/control/services/configuration/calibration_files.hpp"
#include "modules/control/services/configuration/calibration_programs.hpp"
#include "modules/control/services/configuration/calibration_stops.hpp"
#include "modules/control/services/session/robot_operations.hpp"
#include "modules/control/services/session/robot_runs.hpp"
#include "modules/control/services/session/supervised_session.hpp"
#include "modules/log/services/command_log_service.hpp"
#include "services/directory/directory_service.hpp"
#include "services/log/log_service.hpp"
#include "services/process/child_process.hpp"
#include "services/process/program_runner.hpp"
#include "database/connection.hpp"

namespace studio::CalibrationService {

namespace {

// How long what a finished program left running may take to go after TERM before it is killed.
constexpr std::chrono::milliseconds kLeftoverGrace{2000};

void log_line(Application& app, std::string_view line) {
  (void)LogService::write_app_log_line(app, kRobotActionsLog, kCalibrationLogPrefix, line);
}

// The library's run through uv as every supervised program gets it; the calibration may ask
// the operator, so it keeps the program's standard input.
RunOptions run_options(const RemoteCommandRuntime& runtime, const std::vector<std::string>& args,
                       std::vector<int> held_fds) {
  RunOptions options;
  options.spawn = uv_spawn_options(runtime, args, false);
  // The robot's and ports' locks stay held by the run's processes, also should this program die.
  options.spawn.held_fds = std::move(held_fds);
  options.spawn.stdin_mode = StdioMode::Inherit;
  options.spawn.operation = "the calibration";
  // The run is over when the program is: a helper it left behind holding the pipes does not
  // hold the reply, and is found for the stop below however it left the program's group.
  options.stop_at_exit = true;
  options.record_tree = true;
  return options;
}

CapturedOutput captured(ProgramOutput output) {
  CapturedOutput result;
  result.exit_code = output.status.code;
  result.signal = output.status.signal;
  result.stdout_bytes = std::move(output.stdout_text);
  result.stderr_bytes = std::move(output.stderr_text);
  return result;
}

// A calibration run holds its robot from its start to its reply.
struct HeldRun {
  std::shared_ptr<std::atomic<bool>> flag = std::make_shared<std::atomic<bool>>(true);
  ~HeldRun() { flag->store(false); }
  static std::string source() {
    static std::atomic<std::uint64_t> runs{0};
    return fmt::format("calibration run {}", ++runs);
  }
  RobotOperations::Holds holds() const {
    return [flag = flag] { return flag->load() ? RobotHold::Running : RobotHold::Released; };
  }
};

// The robots whose leader arms are being calibrated: what a page loaded during a run asks for.
struct TeleopCalibrationRuns {
  std::mutex mutex;
  std::multiset<std::string> robots;  // guarded by mutex
};

// A desktop calibration's robot counts as calibrating from its start to its reply.
class RecordedTeleopRun {
 public:
  RecordedTeleopRun(Application& app, std::string robot)
      : runs_(app.states().obtain<TeleopCalibrationRuns>()), robot_(std::move(robot)) {
    std::lock_guard lock(runs_->mutex);
    runs_->robots.insert(robot_);
  }
  ~RecordedTeleopRun() {
    std::lock_guard lock(runs_->mutex);
    runs_->robots.erase(runs_->robots.find(robot_));
  }
  RecordedTeleopRun(const RecordedTeleopRun&) = delete;
  RecordedTeleopRun& operator=(const RecordedTeleopRun&) = delete;

 private:
  std::shared_ptr<TeleopCalibrationRuns> runs_;
  std::string robot_;
};

// The robot's own file and its two follower arms' files, as the kiosk page reads them.
std::vector<std::filesystem::path> robot_calibration_files(const std::string& robot_type, const std::string& robot) {
  std::vector<std::filesystem::path> files;
  const std::pair<std::string, std::string> names[] = {{robot_type, robot + ".json"},
                                                       {robot_type + "_follower", robot + "_left.json"},
                                                       {robot_type + "_follower", robot + "_right.json"}};
  for (const auto& [type, file] : names)
    if (auto path = DirectoryService::get_robot_calibration_path(type, file)) files.push_back(*path);
  return files;
}

std::vector<std::filesystem::path> leader_calibration_files() {
  std::vector<std::filesystem::path> files;
  for (auto id : {kLeftLeaderId, kRightLeaderId})
    if (auto path = get_teleop_calibration_path(id)) files.push_back(*path);
  return files;
}

struct RunPlan {
  std::string label;
  std::string start_line;
  std::string launch_failure;  // put before the system's error text
  std::optional<std::string> robot_type;
  std::optional<std::string> nickname;
  std::vector<std::string> args;
  // The calibration files the program may write.
  std::vector<std::filesystem::path> files;
};

// How a run that got its output ended, as the pages are told it: a failure hidden behind a
// clean exit is a failure too.
RunEnd end_of_run(const RobotRun& run, const CapturedOutput& output, const std::optional<std::string>& failure) {
  RunEnd end = RunEnd::of(ExitStatus{output.exit_code, output.signal}, run.stop_asked(), failure);
  if (failure && end.how == RunEnd::How::Completed) end.how = RunEnd::How::Failed;
  return end;
}

std::expected<void, std::string> stopped_run(Application& app, const RunPlan& plan, const CalibrationFilesBefore& files,
                                             RobotRun& run, std::optional<int> exit_code) {
  files.restore();
  log_line(app, plan.label + " stopped");
  run.end(RunEnd{RunEnd::How::Stopped, exit_code, std::string(kCalibrationStoppedText)});
  return std::unexpected(std::string(kCalibrationStoppedText));
}

std::expected<void, std::string> run_calibration(Application& app, const RunPlan& plan,
                                                 const std::shared_ptr<Connection>& db, const HeldLocks& locks,
                                                 RobotRun& run, CalibrationStop& stop) {
  log_line(app, plan.start_line);
  auto runtime = resolve_uv_runtime(app);
  if (!runtime) return std::unexpected(runtime.error());
  std::string display = format_command_for_display(plan.args);
  const CalibrationFilesBefore files(plan.files);
  if (stop.asked()) return stopped_run(app, plan, files, run, std::nullopt);

  const RunOptions options = run_options(*runtime, plan.args, locks.fds());
  auto spawned = ChildProcess::spawn(options.spawn);
  if (!spawned) return std::unexpected(plan.launch_failure + spawned.error());
  auto child = *spawned;
  run.running();
  // A stop asked while the program was being started ends it now.
  if (!stop.attach(child)) stop_group(child, kLeftoverGrace);

  auto row = CommandLogService::add_robot_command_log(plan.robot_type, plan.nickname, *db, display);
  if (!row) {
    std::string message = "Failed to add command log: " + row.error();
    std::cerr << message << "\n";
    // A run the command log does not know of must not go on unseen: stop it and reap it.
    stop_group(child, std::chrono::milliseconds(0));
    return std::unexpected(message);
  }

  // A quit does not wait for the operator: the run's tree goes as a stopped session's does,
  // and the run answers with what it has.
  std::stop_callback on_quit(app.shutdown_token(), [child, &run] {
    run.stopping();
    stop_group(child, kLeftoverGrace);
  });
  // Both streams are read at once (a chatty one never stalls the other).
  auto collected = ProgramRunner::collect(child, options);
  // Nothing of the run goes on driving the arms once it has answered.
  stop_group(child, kLeftoverGrace);
  if (collected.read_error) {
    std::string message = "Failed to get output: " + *collected.read_error;
    (void)CommandLogService::update_robot_command_log(*db, row->id, "failed", std::nullopt, message);
    return std::unexpected(message);
  }
  auto output = captured(std::move(collected));
  write_process_output_logs(app, plan.label, output);
  if (stop.asked() || run.stop_asked()) {
    auto closed = CommandLogService::update_robot_command_log(*db, row->id, "stopped", output.exit_code,
                                                              std::string(kCalibrationStoppedText));
    if (!closed) std::cerr << "Failed to update command log: " << closed.error() << "\n";
    return stopped_run(app, plan, files, run, output.exit_code);
  }
  auto failure = validate_calibration_command_output(output);
  run.end(end_of_run(run, output, failure));
  // Closed before the reply, with the outcome: a failed calibration is not logged as a success.
  auto closed = CommandLogService::update_robot_command_log(*db, row->id, failure ? "failed" : "success",
                                                            output.exit_code, failure);
  if (!closed) std::cerr << "Failed to update command log: " << closed.error() << "\n";
  if (!failure) {
    log_line(app, plan.label + " completed successfully");
    return {};
  }
  log_line(app, fmt::format("{} failed: {}", plan.label, *failure));
  return std::unexpected(*failure);
}

// The run announced as `kind`, its hold let go of before its end is told; a run that gave
// up before its program's end says why.
std::expected<void, std::string> announced_run(Application& app, const RunPlan& plan,
                                               const std::shared_ptr<Connection>& db, const HeldLocks& locks,
                                               const HeldRun& held, const std::string& robot, std::string_view kind) {
  auto run = robot_runs(app)->begin(app, robot, kind);
  run->set_release([flag = held.flag] { flag->store(false); });
  auto stops = app.states().obtain<CalibrationStops>();
  struct Registered {
    std::shared_ptr<CalibrationStops> stops;
    std::string robot;
    std::shared_ptr<CalibrationStop> stop;
    ~Registered() {
      stops->remove(robot, stop);
      stop->finished();
    }
  } registered{stops, robot, stops->add(robot, run)};
  auto result = run_calibration(app, plan, db, locks, *run, *registered.stop);
  if (!result) run->end(RunEnd::failure(result.error()));
  return result;
}

}  // namespace

std::expected<void, std::string> remote_auto_calibrate(Application& app, const RemoteCalibrationConfig& config,
                                                       std::shared_ptr<Connection> db) {
  // The library names its calibration file after the id, so the id must be a plain file-name segment.
  std::string nickname = robot_key(config.nickname);
  if (auto valid = DirectoryService::validate_path_segment(nickname, "nickname"); !valid)
    return std::unexpected(valid.error());
  // The kiosk's arms, whatever the nickname: no host, bridge, torque release or second
  // calibration opens their ports while this one runs, and none runs now.
  HeldRun held;
  HeldLocks locks;
  if (auto begun =
          robot_operations(app)->begin_on(kKioskArms, nickname, RobotOperation::Calibration, held.source(), held.holds()))
    locks = begun->locks();
  else
    return std::unexpected(begun.error());
  RunPlan plan{std::string(kRemoteCalibrateLabel),
               fmt::format("Remote auto calibrate started: nickname={}, robot_type={}, full_reset={}",
                           config.nickname, config.robot_type, config.full_reset ? "true" : "false"),
               "Failed to launch tandrell-calibrate: ",
               config.robot_type,
               config.nickname,
               remote_calibration_command_args(config.nickname, config.full_reset),
               robot_calibration_files(config.robot_type, nickname)};
  auto activity = app.states().obtain<KioskCalibrationActivity>();
  ++activity->runs;
  struct Counted {
    std::shared_ptr<KioskCalibrationActivity> activity;
    ~Counted() { --activity->runs; }
  } counted{activity};
  return announced_run(app, plan, db, locks, held, nickname, RunKind::kCalibration);
}

bool is_kiosk_calibration_running(KioskCalibrationActivity& activity) { return activity.runs.load() > 0; }

std::expected<void, std::string> desktop_auto_calibrate_teleoperator(Application& app,
                                                                     const DesktopTeleopCalibrationConfig& config,
                                                                     std::shared_ptr<Connection> db) {
  std::string nickname = robot_key(config.nickname);
  std::string teleop_type = trim_unicode_whitespace(config.teleop_type);
  std::string left = trim_unicode_whitespace(config.left_arm_port);
  std::string right = trim_unicode_whitespace(config.right_arm_port);
  if (teleop_type.empty()) return std::unexpected(std::string("teleop_type cannot be empty"));
  if (teleop_type != kAcceptedTeleopType)
    return std::unexpected("Unsupported desktop teleoperator type: " + teleop_type);
  if (left.empty()) return std::unexpected(std::string("left_arm_port cannot be empty"));
  if (right.empty()) return std::unexpected(std::string("right_arm_port cannot be empty"));
  if (auto valid = DirectoryService::validate_path_segment(nickname, "nickname"); !valid)
    return std::unexpected(valid.error());

  // Calibrating the leader arms is the robot's operation until the run is over: nothing else
  // starts on the robot or on these ports meanwhile, and nothing runs there now.
  HeldRun held;
  HeldLocks locks;
  if (auto begun = robot_operations(app)->begin(nickname, RobotOperation::Calibration, held.source(), held.holds(),
                                                {left, right}))
    locks = begun->locks();
  else
    return std::unexpected(begun.error());
  RecordedTeleopRun recorded(app, nickname);

  RunPlan plan{std::string(kTeleopCalibrateLabel),
               fmt::format("Desktop teleoperator calibration started: nickname={}, teleop_type={}, "
                           "left_arm_port={}, right_arm_port={}",
                           nickname, teleop_type, left, right),
               "Failed to launch desktop teleoperator calibration: ",
               teleop_type,
               nickname,
               desktop_teleop_calibration_command_args(left, right),
               leader_calibration_files()};
  return announced_run(app, plan, db, locks, held, nickname, RunKind::kTeleoperatorCalibration);
}

bool is_teleoperator_calibration_running(Application& app, const std::string& nickname) {
  std::string robot = robot_key(nickname);
  if (robot.empty()) return false;
  auto runs = app.states().obtain<TeleopCalibrationRuns>();
  std::lock_guard lock(runs->mutex);
  return runs->robots.contains(robot);
}

}  // namespace studio::CalibrationService
