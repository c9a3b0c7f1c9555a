#pragma once
// Reading and accepting discovery replies, and the order in which found robots are listed.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "modules/robot/services/discovery_types.hpp"

namespace studio {

inline constexpr std::string_view kDiscoverySource = "udp-discovery";

// The reply datagram as one `TandrellDiscoveredRobot`: invalid UTF-8 replaced, whitespace
// trimmed, exactly one JSON value. Nothing when it does not read.
std::optional<TandrellDiscoveredRobot> read_discovery_reply(std::string_view datagram);

// The host a reply from `sender_ip` stands for, or nothing when the reply is unreadable or is
// not from a robot of ours (magic or robot type wrong).
std::optional<DiscoveredLanRobotHost> accept_discovery_reply(std::string_view datagram, std::string sender_ip);

// Stable sort by the last octet of `ipAddress`; an address that does not read sorts as 255.
void sort_hosts_by_last_octet(std::vector<DiscoveredLanRobotHost>& hosts);

}  // namespace studio
