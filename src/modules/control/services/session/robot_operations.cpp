#include "modules/control/services/session/robot_operations.hpp"

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "common/text.hpp"

namespace studio {

namespace {

struct Holder {
  RobotOperation operation;
  std::string source;
  RobotOperations::Holds holds;
};

// The robot a nickname names: a teleoperation of "@bot" and a calibration of "bot" share it.
std::string robot_key(const std::string& nickname) {
  std::string trimmed = trim_unicode_whitespace(nickname);
  std::size_t at = trimmed.find_first_not_of('@');
  return at == std::string::npos ? std::string() : trimmed.substr(at);
}

// Whether a start passes an operation of its own kind (the kind's own rule then says what
// happens): on the kiosk's arms only the host and its bridge do; two calibrations or two
// torque releases would open the same serial ports.
bool passes_own_kind(std::string_view robot, RobotOperation operation) {
  return robot != kKioskArms || operation == RobotOperation::KioskHost;
}

}  // namespace

struct RobotOperations::Start::Slot {
  std::mutex mutex;
  std::vector<Holder> holders;  // guarded by mutex
};

RobotOperations::Start::Start(std::shared_ptr<Slot> slot) : slot_(std::move(slot)), lock_(slot_->mutex) {}

std::string_view robot_operation_text(RobotOperation operation) {
  switch (operation) {
    case RobotOperation::Teleoperation: return "teleoperation";
    case RobotOperation::Recording: return "a recording";
    case RobotOperation::Replay: return "a replay";
    case RobotOperation::Rollout: return "a rollout";
    case RobotOperation::Inference: return "inference";
    case RobotOperation::Calibration: return "a calibration";
    case RobotOperation::KioskHost: return "the robot host";
    case RobotOperation::TorqueRelease: return "a torque release";
  }
  return "an operation";
}

std::string robot_operation_refusal(RobotOperation starting, const std::string& nickname, RobotOperation running) {
  return fmt::format("Failed to start {0}: {1} is running {2}. Stop the active robot operation before starting {0}.",
                     robot_operation_text(starting), nickname, robot_operation_text(running));
}

std::expected<RobotOperations::Start, std::string> RobotOperations::begin(const std::string& nickname,
                                                                          RobotOperation operation, std::string source,
                                                                          Holds holds,
                                                                          std::chrono::milliseconds ending_wait) {
  return begin_on(robot_key(nickname), nickname, operation, std::move(source), std::move(holds), ending_wait);
}

std::expected<RobotOperations::Start, std::string> RobotOperations::begin_on(
    std::string_view robot, const std::string& nickname, RobotOperation operation, std::string source, Holds holds,
    std::chrono::milliseconds ending_wait, std::optional<RobotOperation> stops_first) {
  std::shared_ptr<Start::Slot> slot;
  {
    std::lock_guard lock(mutex_);
    auto& found = slots_[std::string(robot)];
    if (!found) found = std::make_shared<Start::Slot>();
    slot = found;
  }
  Start start(slot);
  const auto deadline = std::chrono::steady_clock::now() + ending_wait;
  while (true) {
    // Operations that let go of the robot are forgotten here, so the list stays short.
    std::erase_if(slot->holders, [](const Holder& h) { return h.holds() == RobotHold::Released; });
    const Holder* ending = nullptr;
    for (const auto& held : slot->holders) {
      if (held.operation == operation && passes_own_kind(robot, operation)) continue;
      if (held.operation == stops_first) continue;
      if (held.holds() == RobotHold::Running)
        return std::unexpected(robot_operation_refusal(operation, nickname, held.operation));
      ending = &held;
    }
    if (!ending) break;
    // A stop under way ends by itself; the lock stays held so no other start slips in before.
    if (std::chrono::steady_clock::now() >= deadline)
      return std::unexpected(robot_operation_refusal(operation, nickname, ending->operation));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::erase_if(slot->holders, [&](const Holder& h) { return h.operation == operation && h.source == source; });
  slot->holders.push_back(Holder{operation, std::move(source), std::move(holds)});
  return start;
}

}  // namespace studio
