/*
 * Finds the desktop's private address, sends the probe from one UDP socket and gathers the answers
 * until a fixed deadline. The address comes from the route the kernel picks towards a remote, or
 * failing that from the text an interface program prints. The broadcast loop sends and receives on
 * the same socket, so replies come back to the port the probe left from. The service resolves the
 * address on the calling thread, hands the blocking loop to the runtime, waits for it, and turns
 * both returned errors and thrown exceptions into error texts.
 */
#include "modules/robot/services/discovery_service.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <future>
#include <map>

#include <fmt/format.h>

#include "common/text.hpp"
#include "core/runtime.hpp"
#include "common/discovery_protocol.hpp"
#include "common/unique_fd.hpp"
#include "modules/robot/services/discovery_reply.hpp"
#include "services/process/program_runner.hpp"

namespace studio {
namespace {

using Clock = std::chrono::steady_clock;

UniqueFd udp_socket() { return UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)); }

// The octets already lie in network order, first octet at the lowest address, so they are copied
// as they are; only the port needs htons.
sockaddr_in socket_address(const Ipv4Address& address, std::uint16_t port) {
  sockaddr_in out{};
  out.sin_family = AF_INET;
  out.sin_port = htons(port);
  std::memcpy(&out.sin_addr.s_addr, address.octets.data(), 4);
  return out;
}

Ipv4Address address_of(const sockaddr_in& in) {
  Ipv4Address out;
  std::memcpy(out.octets.data(), &in.sin_addr.s_addr, 4);
  return out;
}

bool bind_any(int fd) {
  sockaddr_in any = socket_address(Ipv4Address{}, 0);
  return ::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) == 0;
}

// CannotBind is kept apart from NotFound because a socket that cannot be made or bound says
// nothing about the remote asked. The resolver tries its second remote only after NotFound; after
// CannotBind it goes straight to the interface scan.
enum class RouteProbe { Found, NotFound, CannotBind };

// Connects a UDP socket towards `remote` and reads which local address the route chose.
RouteProbe probe_route(const Ipv4Address& remote, std::uint16_t port, Ipv4Address& found) {
  UniqueFd socket = udp_socket();
  if (!socket.valid() || !bind_any(socket.get())) return RouteProbe::CannotBind;
  sockaddr_in target = socket_address(remote, port);
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0)
    return RouteProbe::NotFound;
  sockaddr_in local{};
  socklen_t length = sizeof local;
  if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0 || local.sin_family != AF_INET)
    return RouteProbe::NotFound;
  Ipv4Address address = address_of(local);
  // A route that leaves from an address outside the private ranges counts as not found, so the
  // search goes on. `found` is written only on success.
  if (!address.is_private()) return RouteProbe::NotFound;
  found = address;
  return RouteProbe::Found;
}

// The standard output of `program` run without arguments; nothing when it cannot start.
std::optional<std::string> capture_standard_output(const std::string& program) {
  RunOptions options;
  options.spawn.argv = {program};
  options.spawn.stderr_mode = StdioMode::Null;
  auto output = ProgramRunner::run(std::move(options));
  if (!output) return std::nullopt;
  return std::move(output->stdout_text);
}

std::optional<Ipv4Address> scan_interfaces(const std::string& program) {
  auto output = capture_standard_output(program);
  // Output with any invalid UTF-8 is refused whole, even if a readable address stands in it.
  if (!output || !is_valid_utf8(*output)) return std::nullopt;
  return find_private_ipv4_in_text(*output);
}

void send_burst(int fd, const std::vector<ProbeTarget>& targets) {
  for (const auto& target : targets) {
    sockaddr_in to = socket_address(target.address, target.port);
    // A target that cannot be reached must not keep the probe from the others.
    (void)::sendto(fd, DiscoveryProtocol::kProbe.data(), DiscoveryProtocol::kProbe.size(), MSG_NOSIGNAL,
                   reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
}

// The remainder goes into tv_usec, which must stay below one million: 1250 ms becomes 1 s and
// 250000 us.
timeval to_timeval(std::chrono::milliseconds d) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(d.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
  return tv;
}

}  // namespace

std::optional<Ipv4Address> resolve_private_ipv4() { return resolve_private_ipv4(PrivateAddressSearch{}); }

std::optional<Ipv4Address> resolve_private_ipv4(const PrivateAddressSearch& search) {
  Ipv4Address found;
  RouteProbe first = probe_route(search.route_probe_addresses[0], search.route_probe_port, found);
  if (first == RouteProbe::Found) return found;
  if (first != RouteProbe::CannotBind &&
      probe_route(search.route_probe_addresses[1], search.route_probe_port, found) == RouteProbe::Found)
    return found;
  return scan_interfaces(search.interface_program);
}

std::vector<ProbeTarget> broadcast_probe_targets(const Ipv4Address& local) {
  const Ipv4Address everyone{{255, 255, 255, 255}};
  std::vector<ProbeTarget> targets{{everyone, DiscoveryProtocol::kResponderPort}};
  Ipv4Address subnet_broadcast = local;
  subnet_broadcast.octets[3] = 255;
  if (subnet_broadcast != everyone) targets.push_back({subnet_broadcast, DiscoveryProtocol::kResponderPort});
  return targets;
}

std::expected<std::vector<DiscoveredLanRobotHost>, std::string> broadcast_discover(const Ipv4Address& local) {
  BroadcastOptions options;
  options.targets = probe_targets_from_environment();
  return broadcast_discover(local, options);
}

std::expected<std::vector<DiscoveredLanRobotHost>, std::string> broadcast_discover(const Ipv4Address& local,
                                                                                   const BroadcastOptions& options) {
  UniqueFd socket = udp_socket();
  if (!socket.valid() || !bind_any(socket.get()))
    return std::unexpected("Failed to bind discovery client socket: " + os_error_text(errno));
  // Without this option the kernel refuses sends to a broadcast address. As send_burst ignores
  // send errors, the search would then end empty with no reason given.
  int on = 1;
  if (::setsockopt(socket.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0)
    return std::unexpected("Failed to enable broadcast: " + os_error_text(errno));
  // The time-out is what brings the loop back to its deadline check on a quiet network. It must
  // not be zero, which SO_RCVTIMEO takes as waiting for ever.
  timeval timeout = to_timeval(options.receive_timeout);
  if (::setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0)
    return std::unexpected("Failed to set discovery timeout: " + os_error_text(errno));

  // An empty list still counts as given: nothing is sent then, and the loop only waits out its
  // window.
  const std::vector<ProbeTarget> targets = options.targets ? *options.targets : broadcast_probe_targets(local);
  // Set back by one interval so that the first pass sends at once.
  auto last_burst = Clock::now() - options.burst_interval;
  int bursts = 0;
  const auto deadline = Clock::now() + options.duration;
  std::map<std::string, DiscoveredLanRobotHost> found;
  char buffer[DiscoveryProtocol::kDatagramBufferSize];

  for (;;) {
    auto now = Clock::now();
    if (now >= deadline) break;
    // Bursts are considered only between receives. With the defaults and no replies, each receive
    // blocks for 250 ms, so the three bursts leave at about 0, 250 and 500 ms and not every 200
    // ms; the rest of the window only listens.
    if (bursts < options.max_bursts && now - last_burst >= options.burst_interval) {
      send_burst(socket.get(), targets);
      last_burst = Clock::now();
      ++bursts;
    }
    std::memset(buffer, 0, sizeof buffer);
    sockaddr_in sender{};
    socklen_t sender_length = sizeof sender;
    ssize_t length =
        ::recvfrom(socket.get(), buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&sender), &sender_length);
    if (length < 0) {
      // A time-out or an interrupting signal is no failure; the next pass checks the deadline
      // again.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      return std::unexpected("Robot discovery receive error: " + os_error_text(errno));
    }
    if (sender.sin_family != AF_INET) continue;
    std::string sender_ip = address_of(sender).text();
    // `sender_ip` is passed as a copy because the same text is the map key just below.
    auto host = accept_discovery_reply(std::string_view(buffer, static_cast<std::size_t>(length)), sender_ip);
    if (host) found.insert_or_assign(sender_ip, std::move(*host));
  }

  std::vector<DiscoveredLanRobotHost> hosts;
  hosts.reserve(found.size());
  for (auto& [ip, host] : found) hosts.push_back(std::move(host));
  sort_hosts_by_last_octet(hosts);
  return hosts;
}

std::expected<LanRobotDiscoveryResult, std::string> LanRobotDiscoveryService::discover_lan_robots(Runtime& runtime,
                                                                                                DiscoveryTaskIds& ids) {
  // Lambdas are needed to pick one overload each; the bare function names would be ambiguous.
  return discover_lan_robots(runtime, ids, DiscoverySteps{[] { return resolve_private_ipv4(); },
                                                     [](const Ipv4Address& local) { return broadcast_discover(local); }});
}

std::expected<LanRobotDiscoveryResult, std::string> LanRobotDiscoveryService::discover_lan_robots(Runtime& runtime,
                                                                                                DiscoveryTaskIds& ids,
                                                                                                DiscoverySteps steps) {
  // This comes before the task id is taken, so a desktop without a private address uses up no id.
  auto local = steps.resolve_local();
  if (!local) return std::unexpected(std::string(kNoPrivateAddress));
  std::string subnet =
      fmt::format("{}.{}.{}.*", local->octets[0], local->octets[1], local->octets[2]);

  // The atomic increment gives concurrent runs different ids.
  const std::uint64_t task_id = ids.next++;
  // The task holds its own copies of the step and the address, so it refers to nothing in this
  // frame.
  auto task = runtime.spawn_blocking([broadcast = steps.broadcast, address = *local] { return broadcast(address); });
  std::expected<std::vector<DiscoveredLanRobotHost>, std::string> hosts;
  try {
    hosts = task.get();
  } catch (const std::future_error&) {
    return std::unexpected(fmt::format("Robot discovery task failed: task {} was cancelled", task_id));
  } catch (const std::exception& ex) {
    return std::unexpected(
        fmt::format("Robot discovery task failed: task {} panicked with message {}", task_id, debug_quoted(ex.what())));
  } catch (...) {
    return std::unexpected(fmt::format("Robot discovery task failed: task {} panicked", task_id));
  }
  // An error the broadcast returned passes through unchanged; only thrown failures get the task
  // text.
  if (!hosts) return std::unexpected(hosts.error());

  LanRobotDiscoveryResult result;
  result.local_ip = local->text();
  result.subnet = std::move(subnet);
  result.hosts = std::move(*hosts);
  // Finding nobody is a success with an explanation, not an error.
  if (result.hosts.empty()) result.message = std::string(kNoRobotsReplied);
  return result;
}

}  // namespace studio
