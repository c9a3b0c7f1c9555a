#pragma once
// The life cycle every remote-control session kind shares: the child's output as one ordered
// stream of events, the launch of a library command (spawn, command-log row, registration,
// output relay, process monitor), and the waits of a stop.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "modules/control/services/remote_control/process_maps.hpp"
#include "modules/control/services/remote_control/remote_command_runtime.hpp"
#include "modules/control/services/remote_control/remote_command_utils.hpp"
#include "services/process/child_process.hpp"

namespace studio {

class Application;
class Connection;

// One report of a running child: a line of standard output or error (raw bytes, without the
// line break), an error of reading its output, or its end.
struct CommandEvent {
  enum class Kind { Stdout, Stderr, Error, Terminated };
  Kind kind = Kind::Stdout;
  std::string text;
  ExitStatus status;  // Terminated only
};

// Reads both output pipes on a thread of its own and hands every report to `handle`, in the
// order they arrive, ending with Terminated once the child was reaped. When `handle` returns
// false the relay ends and the pipes are closed; the child is not touched.
void relay_command_events(std::shared_ptr<ChildProcess> child, ChildStdout out, ChildStderr err,
                          std::function<bool(const CommandEvent&)> handle);

// What a relay knows of its session.
struct SessionContext {
  Application* app = nullptr;
  std::shared_ptr<RemoteSessionRegistry> registry;
  std::shared_ptr<Connection> db;
  std::string nickname;
  std::shared_ptr<ManagedProcess> entry;         // child, stop flag, command-log row id
  std::optional<std::filesystem::path> log_path;  // the kind's log; no file lines without it
};

struct LaunchPlan {
  RemoteKind kind;
  std::string nickname;
  RemoteCommandRuntime runtime;
  std::vector<std::string> args;  // after the uv program
  std::string display;            // format_command_for_display(args)
  // Either prefix of a spawn failure: "Failed to start teleop (shell)" / "Failed to start replay".
  std::string spawn_failure;
  std::string died_message;  // message of the monitor's shutdown event
  bool unbuffered = true;    // PYTHONUNBUFFERED=1
  // The file this session shares with its child, registered with the session.
  std::optional<std::filesystem::path> session_file;
  // Starts the kind's relay (on the session's own thread through relay_command_events).
  std::function<void(const SessionContext&, ChildStdout, ChildStderr)> start_relay;
};

// Spawn, command-log row, registration, relay and monitor; the session entry or the error
// text (already in the kind's log). A child whose row cannot be recorded is killed and reaped.
std::expected<std::shared_ptr<ManagedProcess>, std::string> launch_session(
    Application& app, const std::shared_ptr<RemoteSessionRegistry>& registry, std::shared_ptr<Connection> db,
    LaunchPlan plan);

// `add_robot_command_log` with the display text; its error is logged to the kind's log.
std::expected<std::string, std::string> create_command_log(const std::string& command, std::string_view robot_type,
                                                           const std::string& nickname, std::string_view kind_word,
                                                           Connection& db);

// Emits the kind's output event with "[nickname] line" and, with a log path, appends the line.
void relay_line(const SessionContext& session, const RemoteKind& kind, const std::string& line);

// Removes the nickname's entry when it is still this session's; true when it was.
bool remove_own_entry(RemoteSessionRegistry& registry, const std::string& nickname,
                      const std::shared_ptr<ManagedProcess>& entry);

// The session's shared file goes with the session (errors ignored).
void discard_session_file(RemoteSessionRegistry& registry, const StopFlag& flag);

// Polls liveness every `poll` until the process is gone or `limit` passed; true when gone.
bool wait_until_gone(std::uint32_t pid, std::chrono::milliseconds limit, std::chrono::milliseconds poll);

// After a forced stop: gives the child `limit` to go, then kills its group; returns once the
// child has been reaped.
void reap_after_kill(const std::shared_ptr<ChildProcess>& child, std::chrono::milliseconds limit);

}  // namespace studio
