/*
 * Declares three plain records and, beside each, a table that pairs JSON keys with members for the
 * codec. The reply uses the snake_case keys robots send, while the host and the result use
 * camelCase keys, so the same value may change its key on the way through. Data moves one way: a
 * reply is read and checked, its fields fill a host, and the sorted hosts end up in the result.
 */
#pragma once
// The records of LAN discovery as the desktop sees them: a reply as read, one robot found, and
// the command's result.
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "common/json_codec.hpp"
#include "modules/status/services/battery/battery_data.hpp"

namespace studio {

// One reply datagram's JSON object. Absent or null optional keys take the protocol's
// defaults when the host record is built.
struct TandrellDiscoveredRobot {
  // These two are plain strings because acceptance compares both; a reply where either does not
  // match yields no host.
  std::string discovery_magic;
  std::string robot_type;
  // Optional, so that an absent key can be told from a given value: an explicit false must not
  // turn into the default true.
  std::optional<bool> host_running;
  std::optional<std::uint16_t> command_port;
  std::optional<std::uint16_t> observation_port;
  std::optional<BatteryData> battery_data;
};

template <>
struct RecordFields<TandrellDiscoveredRobot> {
  static constexpr std::string_view name = "TandrellDiscoveredRobot";
  // The keys are what robots put on the wire, so changing one stops that value from being read. A
  // member can be renamed freely as long as its pointer here follows.
  static constexpr auto fields = std::make_tuple(
      field("discovery_magic", &TandrellDiscoveredRobot::discovery_magic),
      field("robot_type", &TandrellDiscoveredRobot::robot_type),
      field("host_running", &TandrellDiscoveredRobot::host_running),
      field("command_port", &TandrellDiscoveredRobot::command_port),
      field("observation_port", &TandrellDiscoveredRobot::observation_port),
      field("battery_data", &TandrellDiscoveredRobot::battery_data));
};

struct DiscoveredLanRobotHost {
  std::string ip_address;
  bool host_running = true;
  // Zero stands only until the host is filled from a reply, which sets both ports from the reply
  // or from the protocol's defaults.
  std::uint16_t command_port = 0;
  std::uint16_t observation_port = 0;
  std::string source;
  // A discovery reply has no fields for the protocol version, names, hostname or capabilities, so
  // these stay empty in a host built from one; robot_type and battery_data are the optional
  // members it does fill.
  std::optional<std::uint16_t> protocol_version;
  std::optional<std::string> robot_name;
  std::optional<std::string> nickname;
  std::optional<std::string> robot_type;
  std::optional<std::string> hostname;
  std::optional<std::vector<std::string>> capabilities;
  std::optional<BatteryData> battery_data;
};

template <>
struct RecordFields<DiscoveredLanRobotHost> {
  static constexpr std::string_view name = "DiscoveredLanRobotHost";
  // The list is kept by hand: a new member needs its own entry here, and the compiler does not
  // notice a missing one.
  static constexpr auto fields = std::make_tuple(
      field("ipAddress", &DiscoveredLanRobotHost::ip_address),
      field("hostRunning", &DiscoveredLanRobotHost::host_running),
      field("commandPort", &DiscoveredLanRobotHost::command_port),
      field("observationPort", &DiscoveredLanRobotHost::observation_port),
      field("source", &DiscoveredLanRobotHost::source),
      field("protocolVersion", &DiscoveredLanRobotHost::protocol_version),
      field("robotName", &DiscoveredLanRobotHost::robot_name),
      field("nickname", &DiscoveredLanRobotHost::nickname),
      field("robotType", &DiscoveredLanRobotHost::robot_type),
      field("hostname", &DiscoveredLanRobotHost::hostname),
      field("capabilities", &DiscoveredLanRobotHost::capabilities),
      field("batteryData", &DiscoveredLanRobotHost::battery_data));
};

struct LanRobotDiscoveryResult {
  std::string local_ip;
  // A label made from the first three octets, such as "192.168.1.*", not a measured netmask.
  std::string subnet;
  std::vector<DiscoveredLanRobotHost> hosts;
  std::optional<std::string> message;
};

template <>
struct RecordFields<LanRobotDiscoveryResult> {
  static constexpr std::string_view name = "LanRobotDiscoveryResult";
  static constexpr auto fields = std::make_tuple(field("localIp", &LanRobotDiscoveryResult::local_ip),
                                                 field("subnet", &LanRobotDiscoveryResult::subnet),
                                                 field("hosts", &LanRobotDiscoveryResult::hosts),
                                                 field("message", &LanRobotDiscoveryResult::message));
};

}  // namespace studio
