#pragma once
// The lock files that hold a robot and its serial ports across programs. The one-operation
// rule (robot_operations.hpp) only sees this program's operations; a second program on the
// same data folder, or what a killed one left running, must not drive the same arms either.
//
// A start takes a lock file (flock) for the robot, under the data folder, and one for each
// port, machine-wide, and hands their descriptors to every process of its operation
// (`HeldLocks::fds`), so they stay held until the operation's last process has ended, also
// when the program that started it was killed. The program keeps its own copy while any of
// its operations holds the robot or port. Each file names its owner (pid and start time, so a
// reused pid is not mistaken for it): only a held lock whose file names a program that has
// ended (its operation still ending), or names this program and is held only by what its
// operations left (the watcher's copies, a process still ending), is waited for, within the
// start's bound, and the first only while every process holding it is a studio's, by what its
// user cannot forge (it runs as this user or root, or runs this program's executable, as a
// studio's watcher does; never its environment or arguments); any other held lock (a live
// program, another part of this one, an empty or unreadable record) refuses the start at once,
// a holder that is no studio's by its process and owner, and anything but a regular file at a
// lock's name by what it is, its owner and its path. No refusal names a held lock file as one
// to remove.
//
// A hold another user can remove is none: a lock folder or lock file is used only when root or
// this user owns it, a missing file is made exclusively, and once locked the name must still
// name the locked file (else what it names now is taken). A lock folder that could let two
// programs hold one port (a file or a link at its name, another user's folder, a folder others
// may replace the locks in, the shared one in a /run/lock others may rename it away from)
// refuses the starts that need it, naming it.
//
// Every robot start passes here, so here too a start is refused while the process watcher is
// lost (orphan_watch.hpp): what it started would outlive a death of the program.
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace studio {

enum class RobotOperation;  // robot_operations.hpp

// Where the port locks are: $TANDRELL_LOCK_DIR, else /run/lock/halvex-studio (shared by every
// user, like /run/lock) whenever something is at that name or this user can make it there,
// whether or not this user may write in /run/lock, else a folder of the user's own in /tmp
// (said once on standard error).
std::filesystem::path serial_port_lock_dir();

// A lock file held by this program (robot_locks.cpp).
class OperationLock;

// The lock files of one operation; their descriptors stay open while a copy lives. An
// operation that runs past its start keeps them for its spawn (its record in RobotOperations
// keeps them too, as long as it holds the robot).
class HeldLocks {
 public:
  // For `SpawnOptions::held_fds`.
  std::vector<int> fds() const;

 private:
  friend class RobotLocks;
  std::vector<std::shared_ptr<OperationLock>> locks_;
};

// One program's lock files: a lock this program already holds is shared by its starts, not
// taken twice (flock would refuse the second open).
class RobotLocks {
 public:
  // The robot locks go in "<dir>/locks"; without one only the ports are locked. Set once.
  void use_data_dir(const std::filesystem::path& dir);
  // Where the port locks go, for tests; serial_port_lock_dir() otherwise.
  void use_port_lock_dir(const std::filesystem::path& dir);

  // The robot's lock and one per port identity (`port_texts` name their ports in refusals,
  // `port_identities` are distinct), waiting until `deadline` for those left by a program that is gone;
  // with an address (`address_identity` not empty) one for the host it names too, in the ports' folder:
  // two robot entries naming one host are one robot, also to programs on other data folders.
  std::expected<HeldLocks, std::string> take(const std::string& robot, const std::string& nickname,
                                             RobotOperation operation, const std::vector<std::string>& port_texts,
                                             const std::vector<std::string>& port_identities,
                                             std::chrono::steady_clock::time_point deadline,
                                             const std::string& address_text = {},
                                             const std::string& address_identity = {});

 private:
  std::expected<std::shared_ptr<OperationLock>, std::string> take_lock(
      const std::filesystem::path& path, const std::string& name, const std::string& shown, RobotOperation operation,
      std::chrono::steady_clock::time_point deadline);

  std::mutex mutex_;
  std::map<std::filesystem::path, std::weak_ptr<OperationLock>> locks_;  // guarded by mutex_
  std::optional<std::filesystem::path> robot_lock_dir_;                  // guarded by mutex_
  std::optional<std::filesystem::path> port_lock_dir_;                   // guarded by mutex_
};

// Calls `release` every so often until it is destroyed: the locks of operations that ended
// are let go of so another program can start without this one starting anything first.
class LockSweeper {
 public:
  explicit LockSweeper(std::function<void()> release);

 private:
  std::jthread thread_;
};

}  // namespace studio
