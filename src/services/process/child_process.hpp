#pragma once
// Children started by the program itself: an argument vector (never a shell), a process group
// of their own, and pipes for the streams the caller asks for. Every child is reaped by one
// waiter thread that belongs to it, so a child that died is never left a zombie that the
// system's tools would still list as running. What the children leave behind and the program
// adopts as their subreaper (also helpers that left the group for a session of their own) is
// reaped by one orphan reaper.
#include <spawn.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/unique_fd.hpp"
#include "services/process/orphan_stop.hpp"
#include "services/process/process_tree.hpp"

namespace studio {

// The reading ends of a child's two output pipes; distinct types so a relay knows which it has.
struct ChildStdout {
  UniqueFd fd;
};
struct ChildStderr {
  UniqueFd fd;
};

enum class StdioMode { Null, Pipe, Inherit };

struct SpawnOptions {
  // argv[0] is the program: a path, or a name looked up on the child's PATH.
  std::vector<std::string> argv;
  std::optional<std::filesystem::path> cwd;
  // Set (value) or removed (nullopt) in the child's environment, on top of the program's own.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  StdioMode stdin_mode = StdioMode::Null;
  StdioMode stdout_mode = StdioMode::Pipe;
  StdioMode stderr_mode = StdioMode::Pipe;
  // Descriptors the child inherits, at 3, 4, ... in this order (the caller keeps its own):
  // locks that must stay held until the last process of the child's tree has ended, also
  // when this program dies first.
  std::vector<int> held_fds;
  // How the orphan watch stops the child should the program die; without one it gets TERM,
  // then KILL. Told to the watcher before the child exists, so no kill finds it unknown.
  std::optional<OrphanStop> orphan_stop;
  // The operation the child is, as the operator knows it ("the robot host"): after a death
  // the watcher's record names it among what was stopped. Empty for a helper.
  std::string operation;
};

// How a child ended.
struct ExitStatus {
  std::optional<int> code;    // set when the child exited
  std::optional<int> signal;  // set when a signal ended it
  bool success() const { return code && *code == 0; }
};

// "exit status: 3" / "signal: 9 (SIGKILL)"
std::string describe_exit_status(const ExitStatus& status);

class ChildProcess {
 public:
  struct State;

  // Fails with the system error text ("No such file or directory (os error 2)").
  static std::expected<std::shared_ptr<ChildProcess>, std::string> spawn(const SpawnOptions& options);

  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  std::uint32_t pid() const { return pid_; }
  // Tells this spawn apart from the program's others; its descendants carry it with the
  // orphan watch's marker (orphan_watch.hpp).
  std::uint64_t serial() const { return serial_; }

  // Each pipe can be taken once; nullopt when it was not piped or was already taken.
  std::optional<UniqueFd> take_stdin();
  std::optional<ChildStdout> take_stdout();
  std::optional<ChildStderr> take_stderr();

  // The child's end, once its waiter has reaped it.
  std::optional<ExitStatus> try_wait() const;
  ExitStatus wait() const;
  std::optional<ExitStatus> wait_for(std::chrono::milliseconds timeout) const;

  // Signals the child's whole process group; false when the group is gone.
  bool signal_group(int signal_number) const;
  // Records the child's descendants as they are now, each pinned, so those that left its
  // group can still be reached once the child (their parent) is gone. A stop records them
  // before it asks the child to go. What the program adopted that still holds the child's
  // output pipes is recorded too, also after the child ended, and with a watcher every
  // process carrying this child's marker (orphan_watch.hpp), wherever it went.
  void record_tree() const;
  // Signals the group and every descendant recorded so far or found now; false when none
  // of them is left.
  bool signal_tree(int signal_number) const;
  // Whether anything of the group, of the recorded descendants or of the marked processes
  // still runs. Looks for newly marked ones at most every fifth of a second while something
  // runs, and always before it answers false.
  bool tree_running() const;
  // Signals the child's own children (not the child itself) while it runs; how many were
  // reached. Each is pinned by a pidfd and checked to be the child's before it is signalled.
  int signal_children(int signal_number) const;

  // For a pid of a child this program started and still holds a handle on: whether it still
  // runs (a child that died but is not reaped yet counts as gone). nullopt for other pids.
  static std::optional<bool> is_own_child_running(std::uint32_t pid);
  // Signals the process group and the whole tree (signal_tree) of a child this program started
  // and still holds, also after its leader died while members live on; false for other pids.
  static bool signal_own_tree(std::uint32_t pid, int signal_number);

 private:
  ChildProcess() = default;

  std::uint32_t pid_ = 0;
  std::uint64_t serial_ = 0;
  std::shared_ptr<State> state_;
  std::optional<UniqueFd> stdin_;
  std::optional<UniqueFd> stdout_;
  std::optional<UniqueFd> stderr_;
};

// Spawn attributes for a program that must start with no signal blocked or ignored, whatever
// the program's threads block or ignore; `flags` adds the caller's own (a group, a session).
void init_spawn_attributes(posix_spawnattr_t& attr, short flags);

// Makes orphaned descendants of our children our own children (Linux), so the waiter of a
// killed child's process group reaps them, and starts the orphan reaper for those that left
// the group. Does nothing elsewhere.
void become_child_subreaper();

// One pass of the orphan reaper: reaps every ended child of the program that no waiter owns
// and that other code did not start (those stay in the program's own process group, and their
// starters wait for them); how many it reaped. The reaper runs it every tenth of a second;
// a stop runs it once its tree is gone.
int reap_adopted_orphans();

}  // namespace studio
