/*
 * Answers UDP discovery probes with a JSON reply giving the host state, the ports and the latest
 * battery reading. Binding opens the socket but starts no thread; start_threads then runs one
 * thread that refreshes the battery reading and one that receives and replies. They share the
 * reading under battery_mutex_, so a slow battery query does not hold up replies. Stopping sets a
 * flag both threads check, then joins them.
 */
#include "modules/control/services/kiosk_control/discovery_responder_service.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iostream>

#include "common/text.hpp"
#include "modules/control/services/kiosk_control/kiosk_host_activity.hpp"
#include "modules/status/services/battery/battery_service.hpp"

namespace studio {
namespace {

// Splits into whole seconds and the remaining microseconds: 1500 ms becomes 1 s and 500000 us.
timeval to_timeval(std::chrono::milliseconds d) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(d.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
  return tv;
}

// Members are appended straight to the underlying list, which keeps this order and checks no
// duplicates, so each key may be added only once. Without a reading, battery_data is null.
std::string reply_text(bool host_running, const std::optional<BatteryData>& battery) {
  Json reply = Json::object();
  auto* members = reply.get_ptr<Json::object_t*>();
  members->emplace_back("discovery_magic", std::string(DiscoveryProtocol::kProbe));
  members->emplace_back("robot_type", std::string(DiscoveryProtocol::kRobotType));
  members->emplace_back("host_running", host_running);
  members->emplace_back("command_port", DiscoveryProtocol::kCommandPort);
  members->emplace_back("observation_port", DiscoveryProtocol::kObservationPort);
  members->emplace_back("battery_data", battery ? write_json(*battery) : Json(nullptr));
  return to_json_text(reply);
}

}  // namespace

std::string KioskDiscoveryResponderService::build_discovery_response_payload(bool host_running,
                                                                             const std::optional<BatteryData>& battery) {
  std::string text = reply_text(host_running, battery);
  // Only the error text can be shortened, so a reply without one is returned as built, whatever
  // its size.
  if (text.size() <= DiscoveryProtocol::kDatagramBufferSize || !battery || !battery->error) return text;
  // Clients read a reply into one buffer and drop a cut one, so a long error text from the
  // battery program would hide the robot. Only then is the text shortened: to its longest
  // prefix, ending on a character boundary, with which the reply fits.
  const std::string& full = *battery->error;
  // Steps back while the byte at n is a UTF-8 continuation byte, so a cut never splits a
  // character. For the bytes 61 C3 A9, a cut at 2 moves to 1.
  auto boundary = [&](std::size_t n) {
    while (n > 0 && n < full.size() && (static_cast<unsigned char>(full[n]) & 0xC0) == 0x80) --n;
    return n;
  };
  BatteryData shortened = *battery;
  auto reply_with_prefix = [&](std::size_t n) {
    shortened.error = full.substr(0, n);
    return reply_text(host_running, shortened);
  };
  std::size_t low = 0, high = full.size();  // a prefix of `low` bytes fits, of `high` does not
  text = reply_with_prefix(0);
  // Searches by halving and measures the finished reply each time, because JSON escaping makes the
  // text longer than its bytes: a quote takes two. From 0 and 1000 the first try is 500; if that
  // fits, the next is 750.
  while (high - low > 1) {
    std::size_t mid = boundary(low + (high - low) / 2);
    // Moving back to a character boundary can land on low again; without this exit the loop would
    // repeat the same try forever.
    if (mid <= low) break;
    std::string candidate = reply_with_prefix(mid);
    if (candidate.size() <= DiscoveryProtocol::kDatagramBufferSize) {
      low = mid;
      // The last reply that fitted is kept, so it need not be built again at the end.
      text = std::move(candidate);
    } else {
      high = mid;
    }
  }
  return text;
}

bool KioskDiscoveryResponderService::is_discovery_probe(std::string_view received, std::size_t datagram_length) {
  // A datagram larger than the buffer arrives cut, and its start alone must not pass for a probe.
  if (datagram_length != received.size()) return false;
  // Surrounding whitespace is ignored, so a probe sent with a final line break still matches.
  return trim_unicode_whitespace(lossy_utf8(received)) == DiscoveryProtocol::kProbe;
}

std::expected<std::unique_ptr<DiscoveryResponder>, std::string> DiscoveryResponder::bind(
    std::shared_ptr<KioskHostProcess> host, DiscoveryResponderOptions options) {
  auto bind_failure = [](const std::string& why) {
    return std::unexpected("Failed to bind kiosk discovery responder socket: " + why);
  };
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(options.port);
  if (::inet_pton(AF_INET, options.bind_address.c_str(), &address.sin_addr) != 1)
    return bind_failure("invalid IPv4 address " + debug_quoted(options.bind_address));

  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return bind_failure(os_error_text(errno));
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    return bind_failure(os_error_text(errno));
  // Limits how long recvfrom blocks, which is what lets the receive thread notice a stop. A
  // timeout of zero would make the system wait without limit.
  timeval timeout = to_timeval(options.read_timeout);
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0)
    return std::unexpected("Failed to configure kiosk discovery responder timeout: " + os_error_text(errno));
  // Asks for the port really bound: with port 0 in the options the system picks one.
  sockaddr_in bound{};
  socklen_t bound_length = sizeof bound;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &bound_length);
  return std::unique_ptr<DiscoveryResponder>(
      new DiscoveryResponder(std::move(fd), ntohs(bound.sin_port), std::move(host), std::move(options)));
}

DiscoveryResponder::DiscoveryResponder(UniqueFd fd, std::uint16_t port, std::shared_ptr<KioskHostProcess> host,
                                       DiscoveryResponderOptions options)
    : fd_(std::move(fd)), port_(port), host_(std::move(host)), options_(std::move(options)) {}

// Joins the threads before the members they use are destroyed.
DiscoveryResponder::~DiscoveryResponder() { stop(); }

// Call at most once while running, since assigning to a std::thread that is still joinable ends
// the process.
void DiscoveryResponder::start_threads() {
  battery_thread_ = std::thread([this] { refresh_battery(); });
  receive_thread_ = std::thread([this] { receive_probes(); });
}

// May be called again, as only joinable threads are joined. It can block until a battery read in
// progress returns and the socket's read timeout has passed.
void DiscoveryResponder::stop() {
  {
    // Setting the flag under the mutex keeps the battery thread from missing the signal between
    // testing the flag and going to sleep.
    std::lock_guard lock(stop_mutex_);
    stopping_ = true;
  }
  stop_signal_.notify_all();
  if (battery_thread_.joinable()) battery_thread_.join();
  if (receive_thread_.joinable()) receive_thread_.join();
}

std::optional<BatteryData> DiscoveryResponder::battery_reading() const {
  std::lock_guard lock(battery_mutex_);
  return battery_;
}

void DiscoveryResponder::refresh_battery() {
  for (;;) {
    // The query runs outside the lock, which is held only to store the result. When it yields
    // nothing, the previous reading stays.
    if (auto reading = options_.read_battery()) {
      std::lock_guard lock(battery_mutex_);
      battery_ = std::move(*reading);
    }
    std::unique_lock lock(stop_mutex_);
    // Returns true as soon as a stop is requested and false once the period has passed, which
    // starts the next reading.
    if (stop_signal_.wait_for(lock, options_.battery_refresh_period, [this] { return stopping_.load(); })) return;
  }
}

void DiscoveryResponder::receive_probes() {
  char buffer[DiscoveryProtocol::kDatagramBufferSize];
  while (!stopping_) {
    sockaddr_in source{};
    socklen_t source_length = sizeof source;
    // MSG_TRUNC makes the call report the datagram's real size, so a cut one is recognised.
    ssize_t length = ::recvfrom(fd_.get(), buffer, sizeof buffer, MSG_TRUNC, reinterpret_cast<sockaddr*>(&source),
                                &source_length);
    if (length < 0) {
      // A timeout or an interrupted call goes back to the loop condition, where a stop is noticed.
      // Other errors close the socket and end this thread, while the battery thread keeps running.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      std::cerr << "Kiosk discovery responder socket error: " << os_error_text(errno) << std::endl;
      fd_.reset();
      return;
    }
    // The reported length can exceed the buffer, so it is capped to keep the view inside the bytes
    // received.
    std::size_t received = std::min(static_cast<std::size_t>(length), sizeof buffer);
    if (!KioskDiscoveryResponderService::is_discovery_probe(std::string_view(buffer, received),
                                                            static_cast<std::size_t>(length)))
      continue;
    // Looked up for each accepted probe, so the reply shows the host's state at that moment.
    bool host_running = KioskHostService::is_any_kiosk_host_active(*host_);
    std::string reply = KioskDiscoveryResponderService::build_discovery_response_payload(host_running, battery_reading());
    // A reply that cannot be sent (the source may be unreachable) only loses that one answer.
    (void)::sendto(fd_.get(), reply.data(), reply.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&source),
                   source_length);
  }
}

std::expected<void, std::string> KioskDiscoveryResponderService::start(std::shared_ptr<KioskHostProcess> host,
                                                                       std::shared_ptr<BatteryReader> battery) {
  DiscoveryResponderOptions options;
  // The callback shares ownership of the reader, keeping it alive for the battery thread.
  options.read_battery = [battery = std::move(battery)] { return battery->get_battery_data(); };
  auto responder = DiscoveryResponder::bind(std::move(host), std::move(options));
  // A failed bind is returned before any thread has been started.
  if (!responder) return std::unexpected(responder.error());
  // Runs for the rest of the process; nothing stops or frees it.
  responder->release()->start_threads();
  return {};
}

}  // namespace studio
