// The desktop's reading of discovery replies: any datagram must either be ignored or give a
// host whose record writes and whose battery reading survives a write and read unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/discovery_protocol.hpp"
#include "modules/robot/services/discovery_reply.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The client reads at most one buffer's worth of a datagram.
  size = std::min(size, studio::DiscoveryProtocol::kDatagramBufferSize);
  std::string_view datagram(reinterpret_cast<const char*>(data), size);
  auto host = studio::accept_discovery_reply(datagram, "192.168.7.31");
  if (!host) return 0;
  if (host->robot_type != std::optional<std::string>("tandrell") || host->source != "udp-discovery") std::abort();
  auto text = studio::to_json_text(studio::write_json(*host));
  if (host->battery_data) {
    auto again = studio::parse_battery_data(studio::to_json_text(studio::write_json(*host->battery_data)));
    if (!again || *again != *host->battery_data) std::abort();
  }
  (void)text;
  return 0;
}
