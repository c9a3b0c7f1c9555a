#pragma once
// One operation at a time on a robot. A teleoperation, recording, replay, rollout, inference
// or desktop calibration of a nickname is refused while an operation of another of these kinds
// runs or starts for it: two programs must never drive one robot's arms. One that was stopped
// and is still ending (a recording saving) is waited for, within a bound, as a restart of the
// same kind waits for its old session. What a start of the same kind does (a teleoperation
// replacing the one running) is that kind's own, but for a calibration: a second one of the
// same robot is refused.
//
// An operation that opens serial ports on this machine (a calibration's, a teleoperation's or a
// recording's leader arms) holds them against every other robot: a start naming one of them is
// refused while it runs, and waits for it, within the same bound, while it ends. A port is the
// device it opens (serial_port_identity.hpp).
//
// A start asks `begin` with what tells whether its operation still holds the robot; the check
// and that record happen under the nickname's lock, which the start keeps until its operation
// is registered, so two starts of different kinds at the same moment give at most one child.
// The ports are checked and claimed in the same step, under one lock for all robots, and the
// claim counts as running until the start has registered its operation: two robots starting
// on one port at the same moment give one child too. Nicknames are compared as the robot's id
// (`robot_key`). A second calibration of a robot is refused.
//
// A robot's address (the host a remote kind drives) is part of what it is: two robot entries
// naming one host are one robot's arms, so an operation driving that host refuses another
// robot's start on it, of any kind, as a port does; a restart of the same kind and robot
// keeps its replace. Addresses are compared as hosts (`robot_address_identity`).
//
// The kiosk has one set of arms whatever nickname a caller gives: its host (with the
// manual-drive bridge), its calibration and its torque release are keyed by `kKioskArms`,
// where a torque release never runs beside another either.
//
// The same holds across programs: a start takes the lock files of the robot and its ports
// (robot_locks.hpp) and hands them to every process of its operation (`Start::held_fds`). A
// serial port must be a device path: a relative path is refused, since what it names depends
// on the folder it is opened from.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <string>
#include <string_view>
#include <vector>

#include "common/robot_key.hpp"
#include "modules/control/services/session/robot_locks.hpp"

namespace studio {

enum class RobotOperation {
  Teleoperation,
  Recording,
  Replay,
  Rollout,
  Inference,
  Calibration,
  KioskHost,
  TorqueRelease,
};

// How an operation holds its robot: not any more, running (or starting), or stopped and ending.
enum class RobotHold { Released, Running, Ending };

// How long a start waits for another kind's stopped operation to end: past the longest
// finalisation of a stop and the kill after it.
inline constexpr std::chrono::milliseconds kOperationEndingWait{65000};

// The key of the kiosk's arms; no nickname gives it (a robot's id never starts with "@").
inline constexpr std::string_view kKioskArms = "@kiosk";

// "teleoperation", "a recording", "a replay", "a rollout", "inference", "a calibration",
// "the robot host", "a torque release".
std::string_view robot_operation_text(RobotOperation operation);

// "Failed to start a recording: bot is running teleoperation. Stop the active robot operation
// before starting a recording."
std::string robot_operation_refusal(RobotOperation starting, const std::string& nickname, RobotOperation running);

// "Failed to start a calibration: serial port /dev/ttyACM0 is in use by arm's teleoperation. Stop
// the active robot operation before starting a calibration."
std::string serial_port_refusal(RobotOperation starting, const std::string& port, const std::string& holder,
                                RobotOperation holding);

// "Failed to start teleoperation: arm is in use by another program. Stop the active robot
// operation before starting teleoperation." (`port`: "serial port /dev/ttyACM0 is in use ...").
std::string other_program_refusal(RobotOperation starting, const std::string& robot_or_port);
// "Failed to start teleoperation: the lock file of serial port /dev/ttyACM0 belongs to another
// user (alice, uid 1000), who could remove it while this studio holds it. Have that user or the
// administrator remove {path}. Stop the active robot operation before starting teleoperation."
std::string foreign_lock_refusal(RobotOperation starting, const std::string& robot_or_port, uid_t owner,
                                 const std::string& path);
// "Failed to start teleoperation: serial port /dev/ttyACM0 is held by process 4321 (python3) of
// another user (bob, uid 1001), which is no studio of this user's. Stop the active robot
// operation before starting teleoperation." A lock that is held is never named as one to remove.
std::string foreign_holder_refusal(RobotOperation starting, const std::string& robot_or_port, pid_t holder,
                                   uid_t holder_owner);
// "Failed to start teleoperation: serial port /dev/ttyACM0 is in use by a program of another user:
// its lock file {path} belongs to alice, uid 1000, and is held by process 4321 (python3) of alice,
// uid 1000. Stop ..." ("and is held by a program this user cannot see" where it cannot name the
// holder; also for a file it cannot open, of which it cannot tell whether one holds it).
std::string held_foreign_lock_refusal(RobotOperation starting, const std::string& robot_or_port, uid_t owner,
                                      const std::string& path, std::optional<std::pair<pid_t, uid_t>> holder);
// "Failed to start teleoperation: the lock file of serial port /dev/ttyACM0 is a FIFO of bob
// (uid 1001), not a lock file: {path}. Have its owner or the administrator remove it. Stop ..."
std::string planted_lock_refusal(RobotOperation starting, const std::string& robot_or_port, std::string_view kind,
                                 uid_t owner, const std::string& path);
// "alice, uid 1000", or "uid 1000" for a uid with no name.
std::string user_text(uid_t uid);
// "... arm is still in use by a program that was stopped and is ending. ..."
std::string ending_program_refusal(RobotOperation starting, const std::string& robot_or_port);

// "Failed to start teleoperation: the studio's process watcher is not running, so nothing would
// stop this robot's programs should the studio die; try again in a moment."
std::string unwatched_refusal(RobotOperation starting);

// "Failed to start a replay: the robot at 10.0.0.2 is in use by arm's teleoperation. Stop the
// active robot operation before starting a replay."
std::string robot_address_refusal(RobotOperation starting, const std::string& address, const std::string& holder,
                                  RobotOperation holding);

// What tells two robot addresses apart: the host they name, read as the robot programs'
// resolver reads it. Trimmed, each label with a non-ASCII character nameprepped as the idna
// codec does (characters mapped to nothing such as U+1806 and U+200B dropped, NFKC, case
// folded; the ideographic full stops U+3002, U+FF0E and U+FF61 as dots); an IP literal in one
// form (IPv4 in any form the resolver takes, "10.1" being "10.0.0.1"; IPv6 as inet_ntop writes
// it, an IPv4-mapped one as its IPv4 address; brackets dropped); a name in lower case without a
// final dot. A zone is read as getaddrinfo reads it: on a link-local address an interface by
// name or by index is one zone ("fe80::1%lo" is "fe80::1%1"; none is zone 0); on any other
// address only an index is taken, and the kernel ignores it ("::1%1" is "::1"). Empty for a
// blank address. The reason, for a spelling this cannot read as the resolver does (a zone
// naming no interface here, a zone on a name): a start refuses it rather than take it for
// another robot. Names are not resolved: two names of one host are two.
std::expected<std::string, std::string> robot_address_identity(std::string_view address);

class RobotOperations {
 public:
  // How an operation holds its robot now; asked with the nickname's lock held, so it must not
  // wait for anything that starts an operation.
  using Holds = std::function<RobotHold()>;

  // The nickname's lock from the check on; let go once the operation is registered (or gave up).
  class Start {
   public:
    struct Slot;
    explicit Start(std::shared_ptr<Slot> slot);
    // The lock descriptors every process of the operation keeps (`SpawnOptions::held_fds`).
    std::vector<int> held_fds() const { return locks_.fds(); }
    // The locks, for an operation that lets go of the start before its spawn.
    const HeldLocks& locks() const { return locks_; }

   private:
    friend class RobotOperations;
    struct Claiming {
      std::shared_ptr<std::atomic<bool>> flag;  // the port claim counts as running while set
      Claiming() = default;
      Claiming(Claiming&&) = default;
      Claiming& operator=(Claiming&&) = default;
      ~Claiming() {
        if (flag) flag->store(false);
      }
    };

    std::shared_ptr<Slot> slot_;  // before the lock: the lock goes first
    HeldLocks locks_;
    std::unique_lock<std::mutex> lock_;
    // Another robot's start cannot take the ports before this start has registered its operation.
    Claiming claiming_;
  };

  // Refuses (the refusal text) while an operation of another kind runs for the nickname, or is
  // still ending after `ending_wait`. Otherwise `holds` counts for the nickname from now on,
  // replacing an earlier record of the same kind and `source` (a session's registry and
  // nickname, a calibration's own run).
  std::expected<Start, std::string> begin(const std::string& nickname, RobotOperation operation,
                                          std::string source, Holds holds,
                                          std::chrono::milliseconds ending_wait = kOperationEndingWait);
  // As above for an operation that opens these serial ports (blank ones are skipped): refused
  // while another robot's operation holds one of them, which is waited for while it ends.
  std::expected<Start, std::string> begin(const std::string& nickname, RobotOperation operation,
                                          std::string source, Holds holds, const std::vector<std::string>& ports,
                                          std::chrono::milliseconds ending_wait = kOperationEndingWait);
  // As above for an operation that also drives the robot at `address` (blank: none): refused
  // while another robot's operation drives the same host, which is waited for while it ends.
  std::expected<Start, std::string> begin(const std::string& nickname, RobotOperation operation,
                                          std::string source, Holds holds, const std::vector<std::string>& ports,
                                          std::string_view address,
                                          std::chrono::milliseconds ending_wait = kOperationEndingWait);

  // As `begin`, for the robot with the key `robot` (`kKioskArms`); the nickname only names it
  // in the refusal. An operation of the kind `stops_first` does not refuse the start: the
  // caller stops it itself (the torque release stops the host).
  std::expected<Start, std::string> begin_on(std::string_view robot, const std::string& nickname,
                                             RobotOperation operation, std::string source, Holds holds,
                                             const std::vector<std::string>& ports = {},
                                             std::chrono::milliseconds ending_wait = kOperationEndingWait,
                                             std::optional<RobotOperation> stops_first = std::nullopt);

  RobotOperations();
  ~RobotOperations();
  RobotOperations(const RobotOperations&) = delete;
  RobotOperations& operator=(const RobotOperations&) = delete;

  // The robot locks go in "<dir>/locks" (the program's data folder); without one only the
  // ports are locked across programs. Set once; later calls change nothing.
  void use_data_dir(const std::filesystem::path& dir);
  // Where the port locks go, for tests; serial_port_lock_dir() otherwise.
  void use_port_lock_dir(const std::filesystem::path& dir);

 private:
  struct PortClaim;

  std::expected<Start, std::string> begin_robot(const std::string& robot, const std::string& nickname,
                                                RobotOperation operation, std::string source, Holds holds,
                                                const std::vector<std::string>& ports, std::string_view address,
                                                std::chrono::milliseconds ending_wait,
                                                std::optional<RobotOperation> stops_first);
  void forget_released();

  RobotLocks locks_;

  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Start::Slot>> slots_;
  std::mutex ports_mutex_;
  std::vector<std::shared_ptr<PortClaim>> port_claims_;  // guarded by ports_mutex_
  // Forgets the operations that ended, letting go of their locks. Last: it is stopped before
  // the rest goes.
  LockSweeper sweeper_;
};

class Application;
// The program's RobotOperations, its robot locks under the program's data folder.
std::shared_ptr<RobotOperations> robot_operations(Application& app);

}  // namespace studio
