/*
 * Holds a recording request as plain data and lists its JSON keys for the codec.
 */
#pragma once
// The request of a recording start.
#include <cstdint>
#include <string>
#include <tuple>

#include "common/json_codec.hpp"

namespace studio {

struct RemoteRecordConfig {
  // Does not appear on the command line: it identifies the robot when the finished dataset is
  // handed to dataset sync.
  std::string robot_id;
  std::string nickname;
  std::string remote_ip;
  std::string left_arm_port;
  std::string right_arm_port;
  std::string keyboard;
  std::string repo_id;
  // The zero defaults of the episode count and episode time fail validation, so a request must set
  // both; a reset time of 0 is accepted.
  std::int32_t num_episodes = 0;
  double episode_time_s = 0;
  double reset_time_s = 0;
  std::string single_task;
  bool display_data = false;
};

template <>
struct RecordFields<RemoteRecordConfig> {
  static constexpr std::string_view name = "RemoteRecordConfig";
  // The keys match the member names. Only display_data is registered with a default.
  static constexpr auto fields = std::make_tuple(
      field("robot_id", &RemoteRecordConfig::robot_id), field("nickname", &RemoteRecordConfig::nickname),
      field("remote_ip", &RemoteRecordConfig::remote_ip), field("left_arm_port", &RemoteRecordConfig::left_arm_port),
      field("right_arm_port", &RemoteRecordConfig::right_arm_port), field("keyboard", &RemoteRecordConfig::keyboard),
      field("repo_id", &RemoteRecordConfig::repo_id), field("num_episodes", &RemoteRecordConfig::num_episodes),
      field("episode_time_s", &RemoteRecordConfig::episode_time_s),
      field("reset_time_s", &RemoteRecordConfig::reset_time_s), field("single_task", &RemoteRecordConfig::single_task),
      field_with_default("display_data", &RemoteRecordConfig::display_data));
};

}  // namespace studio
