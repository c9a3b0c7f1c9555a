#pragma once
// What the program started must not outlive it when it dies without a quit (SIGKILL, a crash,
// the out-of-memory killer): a robot program left running keeps driving the arms with nobody
// to stop it. A watcher process, started first and in a session of its own, holds one end of
// a socket; when that end reads EOF without a goodbye the program is gone, and the watcher
// stops every process carrying this instance's marker in its environment (every child of
// ChildProcess::spawn and what they start, also helpers that left the group or session),
// giving registered children the stop their kind uses first.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/json.hpp"
#include "services/process/child_process.hpp"

namespace studio {

// The private first argument that makes the executable the watcher.
inline constexpr std::string_view kOrphanWatchArgument = "--halvex-orphan-watch";
// The environment variable that marks the program's children: "<instance token>/<serial>".
inline constexpr std::string_view kOrphanWatchMarker = "TANDRELL_ORPHAN_WATCH";

// At the very top of main(): when the executable was started as the watcher, runs it and
// ends the process; otherwise returns at once.
void run_orphan_watch_if_asked(int argc, char** argv);

// Starts the watcher (`program` run with the private argument; the running executable by
// default) and marks every child spawned from now on. Called once, before any thread runs.
// False when it could not start; the program then runs without it.
bool start_orphan_watch(const std::filesystem::path& program = "/proc/self/exe");
// The orderly quit has stopped everything: the watcher ends without touching anything.
void end_orphan_watch();

// The marker entry ("NAME=VALUE") for a child with `serial`; nullopt without a watcher.
std::optional<std::string> orphan_watch_marker(std::uint64_t serial);

// How a child is stopped when the program died, before what is left of its tree is killed.
struct OrphanStop {
  // Written first: a stop request the child watches for.
  struct File {
    std::filesystem::path path;
    std::string content;
    int flags = 0;  // open flags besides O_WRONLY (O_TRUNC, O_CREAT | O_EXCL, ...)
  };
  std::optional<File> file;
  // Sent to a loopback UDP port first; `time_field` of the object is set to the time of
  // sending in milliseconds since the epoch.
  struct Datagram {
    std::uint16_t port = 0;
    Json payload;
    std::string time_field;
  };
  std::optional<Datagram> datagram;
  // Sent to the child's own children (what uv runs); 0 for none.
  int children_signal = 0;
  // How long the tree may take to end by itself before it is killed; zero: TERM at once and
  // KILL after the watcher's short grace, as for children nobody registered.
  std::chrono::milliseconds grace{0};
};

// Tells the watcher how `child` is stopped should the program die; nothing without a watcher.
void watch_orphan_stop(const ChildProcess& child, const OrphanStop& stop);

// How long a marked process that nobody registered has between TERM and KILL.
inline constexpr std::chrono::milliseconds kOrphanTermGrace{2000};

}  // namespace studio
