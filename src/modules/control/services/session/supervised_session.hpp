#pragma once
// The life cycle every supervised session shares, whatever it runs: the start (one start per
// nickname at a time, the old session stopped first, the runtime, the command-log row, the
// registration, the output relay and the monitor), the stop (the kind's graceful request, a
// grace period, then the process group forced down) and the end (the row closed, the shared
// file removed). A kind says only what differs through `SessionKind`.
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "modules/control/services/session/remote_command_runtime.hpp"
#include "modules/control/services/session/robot_operations.hpp"
#include "modules/control/services/session/session_output.hpp"
#include "modules/control/services/session/session_registry.hpp"
#include "services/process/child_process.hpp"
#include "services/process/managed_process.hpp"
#include "services/process/orphan_watch.hpp"
#include "services/process/tree_stop.hpp"

namespace studio {

class Application;
class Connection;
class SessionKind;

// One report of a running child: a line of standard output or error (raw bytes, without the
// line break), an error of reading its output, or its end.
struct CommandEvent {
  enum class Kind { Stdout, Stderr, Error, Terminated };
  Kind kind = Kind::Stdout;
  std::string text;
  ExitStatus status;  // Terminated only
};

// Longest line a relay holds; a longer one is cut there, so a child printing without line
// breaks cannot grow memory without bound.
inline constexpr std::size_t kMaxRelayLine = 1 << 20;

// Reads both output pipes on a thread of `threads` and hands every report to `handle`, in the
// order they arrive, ending with Terminated once the child was reaped and what is left of its
// tree was stopped (TERM, KILL after `reap_limit`). When `handle` returns false, or the threads
// close, the relay ends and the pipes are closed; the child is not touched.
void relay_command_events(OwnedThreads& threads, std::shared_ptr<ChildProcess> child, ChildStdout out,
                          ChildStderr err, std::chrono::milliseconds reap_limit,
                          std::function<bool(const CommandEvent&)> handle);

// Watches `process`'s child on `threads`: first after the timing's initial delay plus one
// interval, then every interval. A stop or the threads closing end the watch at once; a child
// that went away by itself meanwhile is handed to `on_death` (once, with its status).
void watch_child(OwnedThreads& threads, std::shared_ptr<ManagedProcess> process, MonitorTiming timing,
                 std::function<void(const ExitStatus&)> on_death);

// Waits on `threads` for `process`'s child to end by itself and hands its status to `on_death`
// as soon as it has (once). A stop or the threads closing end the wait at once.
void watch_child_end(OwnedThreads& threads, std::shared_ptr<ManagedProcess> process,
                     std::function<void(const ExitStatus&)> on_death);

// The spawn of a program through the runtime's uv: its arguments after uv, the runtime's
// folder and environment, standard input closed and the output piped.
SpawnOptions uv_spawn_options(const RemoteCommandRuntime& runtime, const std::vector<std::string>& args,
                              bool unbuffered);

// What the steps of a session know of it.
struct SessionContext {
  Application* app = nullptr;
  SessionRegistry* registry = nullptr;
  std::shared_ptr<Connection> db;
  std::string nickname;
  std::shared_ptr<SessionEntry> entry;
  std::optional<std::filesystem::path> log_path;  // the kind's log; no file lines without it
  std::shared_ptr<const SessionKind> kind;

  // The kind's output event with "[nickname] message".
  void info(std::string_view message) const;
  // info() and, with a log path, the line in the kind's log.
  void relay(const std::string& line) const;
};

// How a session ended after its stop.
struct StopOutcome {
  bool forced = false;  // the child had to be forced down
  ExitStatus status;
  bool failed() const { return forced || !status.success(); }
};

// What one start runs: the arguments after the uv program, the kind's start line and the file
// shared with the child (removed with the session).
struct SessionLaunch {
  std::vector<std::string> args;
  std::string start_line;
  std::optional<std::filesystem::path> shared_file;
};

class SessionKind {
 public:
  virtual ~SessionKind() = default;
  virtual const RemoteKind& names() const = 0;
  // The operation on the robot this kind is, refused while one of another kind holds the
  // nickname; none for kinds that run beside them.
  virtual std::optional<RobotOperation> robot_operation() const { return std::nullopt; }
  // The serial ports of this machine the program opens, held against other robots' operations.
  virtual std::vector<std::string> serial_ports() const { return {}; }
  // The address of the robot the program drives, held against other robots' operations.
  virtual std::string robot_address() const { return {}; }

  // Replies of the start and stop commands.
  virtual std::string started_text(const std::string& nickname) const = 0;
  virtual std::string stop_sent_text(const std::string& nickname) const = 0;
  virtual std::string not_found_text(const std::string& nickname) const = 0;
  virtual bool logs_not_found() const { return true; }  // the not-found text also goes to the log
  virtual bool not_found_is_error() const { return false; }

  // Start.
  virtual std::string spawn_failure() const;  // "Failed to start teleop (shell)"
  // The monitor's shutdown message for a child that did not exit cleanly.
  virtual std::string died_message() const = 0;
  virtual bool unbuffered() const { return true; }  // PYTHONUNBUFFERED=1
  virtual bool pause_after_restart_stop() const { return true; }
  virtual bool shows_command_line() const { return false; }  // also sent to the frontend
  // The kind's preparation once the runtime is known (files, model path) and its arguments.
  // Errors are returned as they are; the kind logs what it must.
  virtual std::expected<SessionLaunch, std::string> prepare(const RemoteCommandRuntime& runtime) const = 0;

  // Relay.
  struct ReadyLine {
    std::string_view marker;  // found anywhere in the trimmed line
    std::string_view notice;  // sent once, before the line
    bool stdout_only = false;
    bool swallowed = false;  // every line with the marker is kept from the frontend and the log
  };
  virtual std::optional<ReadyLine> ready_line() const { return std::nullopt; }
  // Teleoperation and inference say nothing more once stopped.
  virtual bool silent_once_stopped() const { return false; }
  // The relay reports the child's end itself (in on_terminated): no monitor watches it, so
  // one end makes one report.
  virtual bool relay_reports_end() const { return false; }
  // After the termination line of a child that ended (stopped or not).
  virtual void on_terminated(const SessionContext&, const ExitStatus&) const {}

  // Stop. Sent to the frontend first, whether or not the child still runs.
  virtual std::optional<std::string_view> stopping_notice() const { return std::nullopt; }
  // Whether a child asked to stop saves what it captured before it ends (its run reads
  // "saving" from the request on).
  virtual bool saves_at_stop() const { return false; }
  // What the end of a stopped session tells the pages besides "stopped", if anything.
  virtual std::optional<std::string> stopped_message(const StopOutcome&) const { return std::nullopt; }
  // The graceful request to a child that still runs; returns how long it may take to
  // end by itself before its group is forced down (zero: at once).
  virtual std::chrono::milliseconds request_stop(const SessionContext& session) const = 0;
  // Whether the shared file goes with the stop request rather than with the child.
  virtual bool discards_file_at_stop() const { return false; }
  // Whether the stop closes the row at once ("success"); otherwise the end closes it with
  // what happened.
  virtual bool closes_row_at_stop() const { return true; }
  // With closes_row_at_stop() false: whether the row closes "failed".
  virtual bool row_failed(const StopOutcome& outcome) const { return outcome.failed(); }
  // How long a restart waits for the old session to end.
  virtual std::chrono::milliseconds ending_limit(const SessionTimings& timings) const;
  // Logged before the group is forced down.
  virtual std::optional<std::string> forced_line() const { return std::nullopt; }
  // After the stopped child is gone, before the end is signalled.
  virtual void finalise(const SessionContext&, const StopOutcome&) const {}
  // The stop the orphan watch gives the child should the program die without a quit, known
  // from its spawn on; by default TERM to everything of its tree, KILL shortly after.
  virtual std::optional<OrphanStop> orphan_stop(const SessionLaunch&, const SessionTimings&) const {
    return std::nullopt;
  }
};

// The start after the kind's validation: refused once the registry's quit has begun (a start
// already under way is waited for by the quit, which stops what it registered), and while an
// operation of another kind holds the robot (robot_operations.hpp); the nickname's old
// session is stopped first (and waited for), then the runtime, the kind's launch, the logs
// and the spawn. Errors are in the kind's log where the life cycle says so.
std::expected<std::shared_ptr<SessionEntry>, std::string> start_session(
    Application& app, const std::shared_ptr<SessionRegistry>& registry, std::shared_ptr<Connection> db,
    std::shared_ptr<const SessionKind> kind, const std::string& nickname);

// Stops the nickname's session as its kind says; null when there was none. Returns once the
// graceful request is made; the rest runs on a watcher thread of the registry.
std::shared_ptr<SessionEntry> stop_session(Application& app, SessionRegistry& registry, std::shared_ptr<Connection> db,
                                           const std::string& nickname);

// The end of a session whose child went by itself, as its run reports it (once; later ends
// are ignored): for a kind that tells the end in its own event, so the run's end comes first.
void end_session_by_itself(const SessionContext& session, const ExitStatus& status);

// The quit of the registry's sessions: every one stopped as its kind says (its request, its
// grace, its finalisation), side by side, the sessions of starts under way included. Returns
// once they and the stops already under way have ended, their trees are gone and their ends
// were handed over, or after a bound well past the kinds' own limits.
void stop_all_sessions(Application& app, SessionRegistry& registry, std::shared_ptr<Connection> db);

// The start command: the kind's validation, start_session, the kind's reply.
std::expected<std::string, std::string> start_command(Application& app, const std::shared_ptr<SessionRegistry>& registry,
                                                      std::shared_ptr<Connection> db,
                                                      const std::expected<void, std::string>& valid,
                                                      std::shared_ptr<const SessionKind> kind,
                                                      const std::string& nickname);
// The stop command: stop_session and the kind's reply (its not-found text, an error where
// the kind says so).
std::expected<std::string, std::string> stop_command(Application& app, SessionRegistry& registry,
                                                     std::shared_ptr<Connection> db, const SessionKind& kind,
                                                     const std::string& nickname);

}  // namespace studio
