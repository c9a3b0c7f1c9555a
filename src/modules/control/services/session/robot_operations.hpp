#pragma once
// One operation at a time on a robot. A teleoperation, recording, replay, rollout, inference
// or desktop calibration of a nickname is refused while an operation of another of these kinds
// runs, starts or still ends for it: two programs must never drive one robot's arms. What a
// start of the same kind does (a teleoperation replacing the one running) is that kind's own.
//
// A start asks `begin` with what tells whether its operation still holds the robot; the check
// and that record happen under the nickname's lock, which the start keeps until its operation
// is registered, so two starts of different kinds at the same moment give at most one child.
// Nicknames are compared as the robot's id (trimmed, leading at signs removed).
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace studio {

enum class RobotOperation { Teleoperation, Recording, Replay, Rollout, Inference, Calibration };

// "teleoperation", "a recording", "a replay", "a rollout", "inference", "a calibration".
std::string_view robot_operation_text(RobotOperation operation);

// "Failed to start a recording: bot is running teleoperation. Stop the active robot operation
// before starting a recording."
std::string robot_operation_refusal(RobotOperation starting, const std::string& nickname, RobotOperation running);

class RobotOperations {
 public:
  // Whether an operation still holds its robot; asked with the nickname's lock held, so it
  // must not wait for anything that starts an operation.
  using Holds = std::function<bool()>;

  // The nickname's lock from the check on; let go once the operation is registered (or gave up).
  class Start {
   public:
    struct Slot;
    explicit Start(std::shared_ptr<Slot> slot);

   private:
    std::shared_ptr<Slot> slot_;  // before the lock: the lock goes first
    std::unique_lock<std::mutex> lock_;
  };

  // Refuses (the refusal text) while an operation of another kind holds the nickname.
  // Otherwise `holds` counts for the nickname from now on, replacing an earlier record of the
  // same kind and `source` (a session's registry and nickname, a calibration's own run).
  std::expected<Start, std::string> begin(const std::string& nickname, RobotOperation operation,
                                          std::string source, Holds holds);

 private:
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Start::Slot>> slots_;
};

}  // namespace studio
