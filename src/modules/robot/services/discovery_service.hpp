#pragma once
// The desktop's LAN discovery: find the desktop's private IPv4 address, broadcast the probe
// for two and a half seconds, and list every robot that answered acceptably.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "modules/robot/services/discovery_types.hpp"
#include "modules/robot/services/ipv4_address.hpp"

namespace studio {

class Runtime;

struct ProbeTarget {
  Ipv4Address address;
  std::uint16_t port = 0;
  bool operator==(const ProbeTarget&) const = default;
};

struct PrivateAddressSearch {
  // Connecting a UDP socket only picks the route; nothing is sent to these.
  std::array<Ipv4Address, 2> route_probe_addresses{Ipv4Address{{1, 1, 1, 1}}, Ipv4Address{{8, 8, 8, 8}}};
  std::uint16_t route_probe_port = 80;
  std::string interface_program = "ifconfig";  // found through PATH
};

struct BroadcastOptions {
  // Replaces the broadcast targets; tests aim the probes at loopback responders.
  std::optional<std::vector<ProbeTarget>> targets;
  std::chrono::milliseconds duration{2500};
  std::chrono::milliseconds burst_interval{200};
  std::chrono::milliseconds receive_timeout{250};
  int max_bursts = 3;
};

// The first private address of the two route probes, then of the interface scan.
std::optional<Ipv4Address> resolve_private_ipv4();
std::optional<Ipv4Address> resolve_private_ipv4(const PrivateAddressSearch& search);

// 255.255.255.255:42111, then the /24 broadcast of `local` unless that is the same address.
std::vector<ProbeTarget> broadcast_probe_targets(const Ipv4Address& local);

// TANDRELL_DISCOVERY_TARGETS, a test-only setting: comma-separated "a.b.c.d:port" entries that
// replace the broadcast targets. Only loopback entries are taken, so the setting can never aim
// probes at another machine. Nothing when the variable is unset, and always nothing in the
// product executable (discovery_target_override.cpp).
std::optional<std::vector<ProbeTarget>> probe_targets_from_environment();

// Blocks for the discovery window (plus at most one receive time-out).
std::expected<std::vector<DiscoveredLanRobotHost>, std::string> broadcast_discover(const Ipv4Address& local);
std::expected<std::vector<DiscoveredLanRobotHost>, std::string> broadcast_discover(const Ipv4Address& local,
                                                                                   const BroadcastOptions& options);

// The numbers that tell an application's discovery runs apart in their failure texts.
struct DiscoveryTaskIds {
  std::atomic<std::uint64_t> next{1};
};

namespace LanRobotDiscoveryService {

inline constexpr std::string_view kNoPrivateAddress =
    "Unable to detect a private LAN address on this desktop. Connect to the same network as the robot and try again.";
inline constexpr std::string_view kNoRobotsReplied =
    "No robots replied to the Tandrell LAN discovery broadcast. Make sure the robot is powered on, on the same "
    "network, and running the discovery service.";

struct DiscoverySteps {
  std::function<std::optional<Ipv4Address>()> resolve_local;
  std::function<std::expected<std::vector<DiscoveredLanRobotHost>, std::string>(const Ipv4Address&)> broadcast;
};

// The network work runs as a task on the runtime's blocking pool; the caller waits for it.
// Each run takes the next id from `ids` for its failure texts.
std::expected<LanRobotDiscoveryResult, std::string> discover_lan_robots(Runtime& runtime, DiscoveryTaskIds& ids);
std::expected<LanRobotDiscoveryResult, std::string> discover_lan_robots(Runtime& runtime, DiscoveryTaskIds& ids,
                                                                        DiscoverySteps steps);

}  // namespace LanRobotDiscoveryService

}  // namespace studio
