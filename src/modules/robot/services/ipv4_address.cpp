/*
 * Parses and prints dotted quads, and picks the first private one out of free text. The text
 * search cuts out candidates and leaves all judgement of them to the strict parser and the
 * private-range check. Octets are kept in written order, which the range checks and the printing
 * rely on.
 */
#include "modules/robot/services/ipv4_address.hpp"

#include <fmt/format.h>

namespace studio {

std::optional<Ipv4Address> Ipv4Address::parse(std::string_view text) {
  Ipv4Address address;
  std::size_t pos = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    if (i > 0) {
      if (pos >= text.size() || text[pos] != '.') return std::nullopt;
      ++pos;
    }
    std::size_t start = pos;
    unsigned value = 0;
    // Three digits at most keep the value within 999, so it cannot overflow. In "1234.1.1.1" the
    // fourth digit then stands where a full stop is required, and the parse fails.
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - start < 3) {
      value = value * 10 + static_cast<unsigned>(text[pos] - '0');
      ++pos;
    }
    std::size_t digits = pos - start;
    if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0')) return std::nullopt;
    address.octets[i] = static_cast<std::uint8_t>(value);
  }
  if (pos != text.size()) return std::nullopt;
  return address;
}

std::string Ipv4Address::text() const {
  return fmt::format("{}.{}.{}.{}", octets[0], octets[1], octets[2], octets[3]);
}

bool Ipv4Address::is_private() const {
  if (octets[0] == 10) return true;
  if (octets[0] == 172 && octets[1] >= 16 && octets[1] <= 31) return true;
  return octets[0] == 192 && octets[1] == 168;
}

std::optional<Ipv4Address> find_private_ipv4_in_text(std::string_view text) {
  auto is_candidate_char = [](char c) { return (c >= '0' && c <= '9') || c == '.'; };
  std::size_t i = 0;
  while (i < text.size()) {
    if (!is_candidate_char(text[i])) {
      ++i;
      continue;
    }
    std::size_t start = i;
    while (i < text.size() && is_candidate_char(text[i])) ++i;
    // A run is taken whole or not at all: "10.0.0.5.1" gives nothing, not 10.0.0.5.
    if (auto address = Ipv4Address::parse(text.substr(start, i - start)); address && address->is_private())
      return address;
  }
  return std::nullopt;
}

}  // namespace studio
