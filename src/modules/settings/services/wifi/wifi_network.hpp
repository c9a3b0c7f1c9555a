#pragma once
// One Wi-Fi network as the frontend sees it, and the cleaning every scan result goes through.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_codec.hpp"

namespace studio {

struct WiFiNetwork {
  std::string ssid;
  std::int32_t signal_strength = 0;  // 0..100
  std::string security;

  bool operator==(const WiFiNetwork&) const = default;
};

template <>
struct RecordFields<WiFiNetwork> {
  static constexpr std::string_view name = "WiFiNetwork";
  static constexpr auto fields = std::make_tuple(field("ssid", &WiFiNetwork::ssid),
                                                 field("signal_strength", &WiFiNetwork::signal_strength),
                                                 field("security", &WiFiNetwork::security));
};

// A received signal strength in dBm ("-60", "+3") as a quality 0..100; 0 when it does not read.
std::int32_t signal_percent_from_rssi(std::string_view field);

// Strongest first; equal strengths keep their order.
void sort_by_signal(std::vector<WiFiNetwork>& networks);

// Trimmed names (blank ones dropped), clamped strengths, "Open" for empty, "--" or "none"
// security, one entry per name (the stronger one, in the first one's place), then sorted by
// strength and by lower-cased name.
std::vector<WiFiNetwork> normalize_networks(std::vector<WiFiNetwork> networks);

}  // namespace studio
