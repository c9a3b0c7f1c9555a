/*
 * Turns one UDP datagram into a host record and orders the records collected. Acceptance reads the
 * JSON first, then checks the magic and the robot type, and only then builds the host, whose
 * address is the sender's and not something the payload says. Sorting is a separate last step over
 * the finished list.
 */
#include "modules/robot/services/discovery_reply.hpp"

#include <algorithm>

#include "common/text.hpp"
#include "common/discovery_protocol.hpp"
#include "modules/robot/services/ipv4_address.hpp"

namespace studio {

std::optional<TandrellDiscoveredRobot> read_discovery_reply(std::string_view datagram) {
  auto json = parse_json(trim_unicode_whitespace(lossy_utf8(datagram)));
  if (!json) return std::nullopt;
  auto reply = read_json<TandrellDiscoveredRobot>(*json);
  if (!reply) return std::nullopt;
  return std::move(*reply);
}

std::optional<DiscoveredLanRobotHost> accept_discovery_reply(std::string_view datagram, std::string sender_ip) {
  auto reply = read_discovery_reply(datagram);
  if (!reply) return std::nullopt;
  if (trim_unicode_whitespace(reply->discovery_magic) != DiscoveryProtocol::kProbe) return std::nullopt;
  // Only ASCII letters fold: "TANDRELL" passes, a look-alike with other letters does not.
  if (ascii_lowercase(trim_unicode_whitespace(reply->robot_type)) != DiscoveryProtocol::kRobotType)
    return std::nullopt;

  DiscoveredLanRobotHost host;
  host.ip_address = std::move(sender_ip);
  // An absent value counts as running, while an explicit false is kept.
  host.host_running = reply->host_running.value_or(true);
  host.command_port = reply->command_port.value_or(DiscoveryProtocol::kCommandPort);
  host.observation_port = reply->observation_port.value_or(DiscoveryProtocol::kObservationPort);
  host.source = std::string(kDiscoverySource);
  host.robot_type = std::string(DiscoveryProtocol::kRobotType);
  host.battery_data = std::move(reply->battery_data);
  return host;
}

void sort_hosts_by_last_octet(std::vector<DiscoveredLanRobotHost>& hosts) {
  auto key = [](const DiscoveredLanRobotHost& host) -> int {
    auto address = Ipv4Address::parse(trim_unicode_whitespace(host.ip_address));
    return address ? address->octets[3] : 255;
  };
  std::stable_sort(hosts.begin(), hosts.end(), [&](const auto& a, const auto& b) { return key(a) < key(b); });
}

}  // namespace studio
