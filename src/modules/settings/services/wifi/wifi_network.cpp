/*
 * Turns raw Wi-Fi readings into the form the frontend shows. signal_percent_from_rssi maps a dBm
 * text to a percentage, and sort_by_signal orders a parsed scan. normalize_networks then cleans
 * the names, merges entries that share one, and sorts again with the name as tie-breaker. The
 * functions share no state; sort_by_signal alone changes its argument in place.
 */
#include "modules/settings/services/wifi/wifi_network.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>

#include "common/text.hpp"

namespace studio {

std::int32_t signal_percent_from_rssi(std::string_view field) {
  // from_chars accepts a minus sign but no plus, so the plus is removed first. The digit check
  // keeps "+-5" from then reading as -5.
  if (!field.empty() && field.front() == '+') {
    field.remove_prefix(1);
    if (field.empty() || field.front() < '0' || field.front() > '9') return 0;
  }
  std::int32_t rssi = 0;
  auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), rssi);
  if (ec != std::errc() || end != field.data() + field.size()) return 0;
  // In 64 bits: the 32-bit product of an extreme reading would overflow.
  std::int64_t percent = (static_cast<std::int64_t>(rssi) * 100 + 9000) / 60;
  // "-60" gives (-6000 + 9000) / 60 = 50; -90 and weaker end at 0, -30 and stronger at 100.
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(percent, 0, 100));
}

void sort_by_signal(std::vector<WiFiNetwork>& networks) {
  std::stable_sort(networks.begin(), networks.end(),
                   [](const WiFiNetwork& a, const WiFiNetwork& b) { return a.signal_strength > b.signal_strength; });
}

std::vector<WiFiNetwork> normalize_networks(std::vector<WiFiNetwork> networks) {
  std::vector<WiFiNetwork> result;
  for (auto& network : networks) {
    network.ssid = trim_unicode_whitespace(network.ssid);
    if (network.ssid.empty()) continue;
    network.signal_strength = std::clamp(network.signal_strength, 0, 100);
    network.security = trim_unicode_whitespace(network.security);
    if (network.security.empty() || network.security == "--" || ascii_lowercase(network.security) == "none")
      network.security = "Open";
    auto same = std::find_if(result.begin(), result.end(), [&](const WiFiNetwork& n) { return n.ssid == network.ssid; });
    // On equal strength the earlier entry stays.
    if (same == result.end()) result.push_back(std::move(network));
    else if (network.signal_strength > same->signal_strength) *same = std::move(network);
  }
  std::vector<std::pair<std::string, WiFiNetwork>> keyed;
  keyed.reserve(result.size());
  // std::move(n) is just a cast here: the lower-cased key is a finished temporary before
  // emplace_back moves the record, so n.ssid is still intact when read.
  for (auto& n : result) keyed.emplace_back(unicode_lowercase(n.ssid), std::move(n));
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    if (a.second.signal_strength != b.second.signal_strength) return a.second.signal_strength > b.second.signal_strength;
    return a.first < b.first;
  });
  result.clear();
  for (auto& [key, n] : keyed) result.push_back(std::move(n));
  return result;
}

}  // namespace studio
