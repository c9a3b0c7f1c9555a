/*
 * Carries the settings of one teleoperation start, with a tuple that pairs each key name with its
 * member, so that shared JSON code can walk the fields without knowing the struct.
 */
#pragma once
// The request of a teleoperation start.
#include <cstdint>
#include <string>
#include <tuple>

#include "common/json_codec.hpp"

namespace studio {

struct RemoteTeleopConfig {
  std::string nickname;
  std::string remote_ip;
  std::string left_arm_port;
  std::string right_arm_port;
  std::string keyboard;
  // The default 0 is refused by validate_config, so a start needs a rate of its own.
  std::int32_t fps = 0;
  bool display_data = false;
};

template <>
struct RecordFields<RemoteTeleopConfig> {
  static constexpr std::string_view name = "RemoteTeleopConfig";
  static constexpr auto fields = std::make_tuple(
      field("nickname", &RemoteTeleopConfig::nickname), field("remote_ip", &RemoteTeleopConfig::remote_ip),
      field("left_arm_port", &RemoteTeleopConfig::left_arm_port),
      field("right_arm_port", &RemoteTeleopConfig::right_arm_port), field("keyboard", &RemoteTeleopConfig::keyboard),
      field("fps", &RemoteTeleopConfig::fps), field("display_data", &RemoteTeleopConfig::display_data));
};

}  // namespace studio
