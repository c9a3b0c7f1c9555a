#pragma once
// What the remote-control session kinds share beyond the session skeleton: their names, the
// leader arms that record and teleoperation drive, and the number format of their command
// lines.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "modules/control/services/session/session_output.hpp"

namespace studio {

inline constexpr RemoteKind kTeleopKind{"teleop", "Teleop", "tandrell", "teleop"};
inline constexpr RemoteKind kRecordKind{"record", "Record", "tandrell-record", "recording"};
inline constexpr RemoteKind kReplayKind{"replay", "Replay", "tandrell-replay", "replay"};
inline constexpr RemoteKind kRolloutKind{"rollout", "Rollout", "tandrell-rollout", "rollout"};
inline constexpr RemoteKind kInferenceKind{"inference", "Inference", "tandrell-inference", "inference"};

// The arms a remote session drives: the robot's client on the host and the two-arm leader
// with its keyboard.
struct LeaderArms {
  std::string_view remote_ip;
  std::string_view left_arm_port;
  std::string_view right_arm_port;
  std::string_view keyboard;
};
// The arguments record and teleoperation share: uv's run of `program` with the client, the
// leader and the keyboard reading its key state from `key_state_file`.
std::vector<std::string> leader_session_args(std::string_view program, const LeaderArms& arms,
                                             const std::filesystem::path& key_state_file);

// Shortest decimal that reads back to the same value, never with an exponent: 60 -> "60",
// 2.5 -> "2.5".
std::string format_decimal(double value);

}  // namespace studio
