#include "modules/control/services/kiosk_control/kiosk_torque_service.hpp"

#include <atomic>
#include <optional>
#include <stop_token>
#include <thread>

#include <fmt/format.h>

#include "common/json.hpp"
#include "common/text.hpp"
#include "core/application.hpp"
#include "modules/control/services/kiosk_control/kiosk_host_service.hpp"
#include "modules/control/services/kiosk_control/kiosk_manual_drive_service.hpp"
#include "modules/control/services/session/remote_command_runtime.hpp"
#include "modules/control/services/remote_control/remote_command_utils.hpp"
#include "services/process/program_runner.hpp"
#include "services/process/tree_stop.hpp"

namespace studio {

namespace {

// What is left of the utility's tree, at a quit or after its end, has this long after TERM.
constexpr std::chrono::milliseconds kQuitGrace{2000};

// `names` without `last`, then `last`.
std::vector<std::string> with_last(std::vector<std::string> names, const std::string& last) {
  std::erase(names, last);
  names.push_back(last);
  return names;
}

}  // namespace

std::expected<std::string, std::string> KioskTorqueService::normalize_nickname(std::string_view nickname) {
  return KioskManualDriveService::normalize_nickname(nickname);
}

std::vector<std::string> KioskTorqueService::build_command_args(const std::string& nickname) {
  return {"run", "--no-sync", "-m", "lerobot_robot_tandrell.robots.tandrell.modules.torque.untorque",
          "--id=" + nickname};
}

void KioskTorqueService::emit_log(Application& app, const std::string& nickname, const std::string& message) {
  std::string line = fmt::format("[{}] {}", nickname, message);
  app.emit(KioskHostService::kLogEvent, Json(line));
  write_process_log("kiosk-torque", line);
}

namespace {

// What the utility's output and end make of the release.
std::expected<std::string, std::string> release_result(Application& app, const std::string& nickname,
                                                       const ProgramOutput& output, std::chrono::milliseconds limit) {
  using KioskTorqueService::emit_log;
  const std::string out = trim_unicode_whitespace(lossy_utf8(output.stdout_text));
  const std::string err = trim_unicode_whitespace(lossy_utf8(output.stderr_text));
  if (!out.empty()) emit_log(app, nickname, out);
  if (output.timed_out) {
    std::string message = fmt::format("Untorque utility did not finish within {}s and was stopped.",
                                      format_decimal(static_cast<double>(limit.count()) / 1000.0));
    emit_log(app, nickname, message);
    return std::unexpected(message);
  }
  if (!err.empty()) {
    emit_log(app, nickname, err);
    if (!output.status.success()) {
      std::string message = "Untorque utility failed: " + err;
      emit_log(app, nickname, message);
      return std::unexpected(message);
    }
  } else if (!output.status.success()) {
    std::string message = fmt::format("Untorque utility exited with status {}.", describe_exit_status(output.status));
    emit_log(app, nickname, message);
    return std::unexpected(message);
  }
  std::string result = out.empty() ? std::string("Untorqued both arms.") : out;
  emit_log(app, nickname, result);
  return result;
}

}  // namespace

std::expected<std::string, std::string> KioskTorqueService::run_command(
    Application& app, const std::string& nickname, const std::string& program, const std::string& working_dir,
    const std::map<std::string, std::string>& env, const std::vector<std::string>& args,
    std::chrono::milliseconds limit, std::vector<int> held_fds, std::shared_ptr<RobotRun> run) {
  RunOptions options;
  options.spawn.held_fds = std::move(held_fds);
  options.spawn.argv.push_back(program);
  options.spawn.argv.insert(options.spawn.argv.end(), args.begin(), args.end());
  options.spawn.cwd = working_dir;
  for (const auto& [name, value] : env) options.spawn.env.emplace_back(name, value);
  options.spawn.stdin_mode = StdioMode::Null;
  options.spawn.operation = "the torque release";
  options.timeout = limit;
  options.record_tree = true;
  auto spawned = ChildProcess::spawn(options.spawn);
  if (!spawned) return std::unexpected("Failed to launch untorque utility: " + spawned.error());
  auto child = *spawned;
  if (run) run->running();
  std::optional<ProgramOutput> output;
  {
    // A quit does not wait out the utility's limit: its tree is stopped as a session's is, and
    // the release answers with what it has.
    std::stop_callback on_quit(app.shutdown_token(), [child, run] {
      if (run) run->stopping();
      stop_group(child, kQuitGrace);
    });
    output = ProgramRunner::collect(child, options);
  }
  // Nothing the utility started (a helper of its own session too) goes on touching the arms.
  stop_group(child, kQuitGrace);
  auto result = release_result(app, nickname, *output, limit);
  if (run) {
    // One that ran out of time was stopped for failing, not by a caller.
    RunEnd end = output->timed_out ? RunEnd::failure(result.error())
                                   : RunEnd::of(output->status, run->stop_asked(),
                                                result ? std::nullopt : std::optional(result.error()));
    run->end(end);
  }
  return result;
}

std::expected<std::string, std::string> KioskTorqueService::untorque_kiosk_robot_arms(
    Application& app, KioskHostProcess& host, KioskManualDriveProcess& manual_drive, std::shared_ptr<Connection> db,
    const std::string& requested, TorqueTimings timings) {
  auto normalized = normalize_nickname(requested);
  if (!normalized) return std::unexpected(normalized.error());
  const std::string nickname = *normalized;
  // The release holds the arms from here to the utility's end: it stops the host and bridge
  // itself, and is refused while a calibration or another release runs.
  struct Held {
    std::shared_ptr<std::atomic<bool>> flag = std::make_shared<std::atomic<bool>>(true);
    ~Held() { flag->store(false); }
  } held;
  HeldLocks locks;
  {
    // Let go once recorded: what comes next is refused by the record, not held up by the start.
    auto begun = robot_operations(app)->begin_on(
        kKioskArms, nickname, RobotOperation::TorqueRelease, "torque release " + robot_key(nickname),
        [flag = held.flag] { return flag->load() ? RobotHold::Running : RobotHold::Released; }, {},
        kOperationEndingWait, RobotOperation::KioskHost);
    if (!begun) {
      emit_log(app, nickname, begun.error());
      return std::unexpected(begun.error());
    }
    locks = begun->locks();
  }
  auto run = robot_runs(app)->begin(app, nickname, RunKind::kTorqueRelease);
  run->set_release([flag = held.flag] { flag->store(false); });
  auto released = [&]() -> std::expected<std::string, std::string> {
    auto activity = app.states().obtain<KioskTorqueReleaseActivity>();
    ++activity->runs;
    struct Counted {
      std::shared_ptr<KioskTorqueReleaseActivity> activity;
      ~Counted() { --activity->runs; }
    } counted{activity};

    // The arms are one set: what drives them goes whatever nickname it was started for, the
    // host of the release's own nickname last (its stop also looks for stray hosts).
    KioskManualDriveService::stop_every_kiosk_manual_drive(manual_drive, [&](const std::string& error) {
      emit_log(app, nickname, "Manual drive stop skipped before untorque: " + error);
    });
    emit_log(app, nickname, "Stopping kiosk host before untorque so the arm serial ports can be reopened.");
    for (const auto& hosted : with_last(host.nicknames(), nickname))
      if (auto stopped = KioskHostService::stop_kiosk_host_internal(app, db, host, hosted, false); !stopped)
        emit_log(app, nickname, "Failed to stop kiosk host before untorque: " + stopped.error());
    std::this_thread::sleep_for(timings.port_release_pause);

    auto runtime = resolve_uv_runtime(app);
    if (!runtime) return std::unexpected(runtime.error());
    auto args = build_command_args(nickname);
    emit_log(app, nickname, "Running untorque utility: " + format_command_for_display(args));
    return run_command(app, nickname, runtime->uv_program, runtime->working_dir, runtime->env, args,
                       timings.utility_limit, locks.fds(), run);
  }();
  // A release that gave up before the utility's end says why.
  if (!released) run->end(RunEnd::failure(released.error()));
  return released;
}

bool KioskTorqueService::is_kiosk_torque_release_running(KioskTorqueReleaseActivity& activity) {
  return activity.runs.load() > 0;
}

}  // namespace studio
