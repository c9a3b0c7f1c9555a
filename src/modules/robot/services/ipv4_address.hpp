#pragma once
// IPv4 addresses as the discovery client handles them: strict dotted quads and the three
// private ranges.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace studio {

struct Ipv4Address {
  std::array<std::uint8_t, 4> octets{};

  // Four decimal octets 0..255 split by full stops, no sign, no leading zero, nothing else.
  static std::optional<Ipv4Address> parse(std::string_view text);
  std::string text() const;
  // 10.0.0.0/8, 172.16.0.0/12 and 192.168.0.0/16 only.
  bool is_private() const;
  bool is_loopback() const { return octets[0] == 127; }

  bool operator==(const Ipv4Address&) const = default;
};

// The first private dotted quad in `text`, reading each maximal run of ASCII digits and full
// stops as one candidate, in the order they appear.
std::optional<Ipv4Address> find_private_ipv4_in_text(std::string_view text);

}  // namespace studio
