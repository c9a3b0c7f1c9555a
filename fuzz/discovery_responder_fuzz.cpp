// The robot's handling of one received datagram: cut to the receive buffer as the socket
// would, decided probe or not, and answered. Only the exact probe text (with blanks around)
// gets an answer, and every answer fits the desktop's buffer and is a reply it accepts.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/text.hpp"
#include "modules/control/services/kiosk_control/discovery_responder_service.hpp"
#include "modules/robot/services/discovery_reply.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace studio;
  std::size_t received = std::min(size, DiscoveryProtocol::kDatagramBufferSize);
  std::string_view bytes(reinterpret_cast<const char*>(data), received);
  bool probe = KioskDiscoveryResponderService::is_discovery_probe(bytes, size);
  if (!probe) return 0;
  if (size > DiscoveryProtocol::kDatagramBufferSize) std::abort();
  if (trim_unicode_whitespace(lossy_utf8(bytes)) != DiscoveryProtocol::kProbe) std::abort();

  // The battery slot's content varies with the input so the payload writer sees odd values.
  std::optional<BatteryData> battery;
  if (size % 2 == 0) battery = BatteryData{static_cast<double>(size) / 3.0, -0.1, 0, 1e300, static_cast<int>(size), -7,
                                           lossy_utf8(bytes)};
  auto reply = KioskDiscoveryResponderService::build_discovery_response_payload(size % 3 == 0, battery);
  if (reply.size() > DiscoveryProtocol::kDatagramBufferSize) std::abort();
  auto host = accept_discovery_reply(reply, "127.0.0.1");
  if (!host || host->host_running != (size % 3 == 0) || host->battery_data.has_value() != battery.has_value())
    std::abort();
  if (battery) {
    // Only a too long error text may be shortened, and only from its end.
    BatteryData sent = *host->battery_data;
    if (!sent.error || battery->error->rfind(*sent.error, 0) != 0) std::abort();
    sent.error = battery->error;
    if (sent != *battery) std::abort();
  }
  return 0;
}
