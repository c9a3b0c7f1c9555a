#pragma once
// The robot's answer to LAN discovery: a UDP responder that replies to every probe with the
// robot's kind, whether its host runs, the host's ports and the latest battery reading.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "common/discovery_protocol.hpp"
#include "common/unique_fd.hpp"
#include "modules/control/services/kiosk_control/kiosk_state.hpp"
#include "modules/status/services/battery/battery_data.hpp"
#include "modules/status/services/battery/battery_service.hpp"

namespace studio {

struct DiscoveryResponderOptions {
  std::string bind_address = "0.0.0.0";
  std::uint16_t port = DiscoveryProtocol::kResponderPort;  // 0: the system picks (tests)
  std::chrono::milliseconds read_timeout{250};
  std::chrono::milliseconds battery_refresh_period{10000};
  // Required; the program reads through the application's `BatteryReader`.
  std::function<std::expected<BatteryData, std::string>()> read_battery;
};

// One responder: its socket, the battery slot and the two threads. The program's responder
// runs until the process ends; tests and benchmarks stop theirs.
class DiscoveryResponder {
 public:
  static std::expected<std::unique_ptr<DiscoveryResponder>, std::string> bind(
      std::shared_ptr<KioskHostProcess> host, DiscoveryResponderOptions options);
  ~DiscoveryResponder();
  DiscoveryResponder(const DiscoveryResponder&) = delete;
  DiscoveryResponder& operator=(const DiscoveryResponder&) = delete;

  std::uint16_t port() const { return port_; }
  // The battery-refresh thread first, then the receive thread.
  void start_threads();
  // Ends both threads and waits for them (a battery reading under way finishes first).
  void stop();
  std::optional<BatteryData> battery_reading() const;

 private:
  DiscoveryResponder(UniqueFd fd, std::uint16_t port, std::shared_ptr<KioskHostProcess> host,
                     DiscoveryResponderOptions options);
  void refresh_battery();
  void receive_probes();

  UniqueFd fd_;
  std::uint16_t port_;
  std::shared_ptr<KioskHostProcess> host_;
  DiscoveryResponderOptions options_;

  mutable std::mutex battery_mutex_;
  std::optional<BatteryData> battery_;

  std::mutex stop_mutex_;
  std::condition_variable stop_signal_;
  std::atomic<bool> stopping_{false};
  std::thread battery_thread_;
  std::thread receive_thread_;
};

namespace KioskDiscoveryResponderService {

// Binds 0.0.0.0:42111 and starts the responder for the rest of the process.
std::expected<void, std::string> start(std::shared_ptr<KioskHostProcess> host, std::shared_ptr<BatteryReader> battery);

// The reply text: one compact JSON object, the six keys in protocol order. It always fits the
// clients' 1024-byte receive buffer: a battery error text too long for that is shortened.
std::string build_discovery_response_payload(bool host_running, const std::optional<BatteryData>& battery);

// Whether a received datagram is a probe. `received` is what fit the receive buffer,
// `datagram_length` the datagram's real size: a datagram cut by the buffer is never a probe,
// whatever its first bytes say.
bool is_discovery_probe(std::string_view received, std::size_t datagram_length);

}  // namespace KioskDiscoveryResponderService

}  // namespace studio
