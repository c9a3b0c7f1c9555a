#pragma once
// The LAN discovery protocol spoken by the robot's responder and the desktop's client.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace studio::DiscoveryProtocol {

// The whole probe datagram: no terminator, no line end.
inline constexpr std::string_view kProbe = "TANDRELL_DISCOVER_V1";
inline constexpr std::string_view kRobotType = "tandrell";
inline constexpr std::uint16_t kResponderPort = 42111;
inline constexpr std::uint16_t kCommandPort = 5555;
inline constexpr std::uint16_t kObservationPort = 5556;
// Both sides read datagrams into a buffer of this size; a reply always fits.
inline constexpr std::size_t kDatagramBufferSize = 1024;

}  // namespace studio::DiscoveryProtocol
