// The test-only replacement of the discovery targets. This file is not part of the core
// library: the product executable links it without STUDIO_TEST_OVERRIDES, so the setting does
// nothing there; the test builds link it with the switch on.
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/text.hpp"
#include "modules/robot/services/discovery_service.hpp"

namespace studio {

#if STUDIO_TEST_OVERRIDES

namespace {

std::optional<ProbeTarget> parse_probe_target(std::string_view entry) {
  std::string text = trim_unicode_whitespace(entry);
  auto colon = text.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  auto address = Ipv4Address::parse(std::string_view(text).substr(0, colon));
  if (!address || !address->is_loopback()) return std::nullopt;
  std::string port_text = text.substr(colon + 1);
  if (port_text.empty() || port_text.size() > 5 || port_text.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  unsigned long port = std::stoul(port_text);
  if (port == 0 || port > 65535) return std::nullopt;
  return ProbeTarget{*address, static_cast<std::uint16_t>(port)};
}

}  // namespace

std::optional<std::vector<ProbeTarget>> probe_targets_from_environment() {
  const char* value = std::getenv("TANDRELL_DISCOVERY_TARGETS");
  if (value == nullptr) return std::nullopt;
  std::vector<ProbeTarget> targets;
  std::string_view rest = value;
  while (!rest.empty()) {
    auto comma = rest.find(',');
    if (auto target = parse_probe_target(rest.substr(0, comma))) targets.push_back(*target);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return targets;
}

#else

std::optional<std::vector<ProbeTarget>> probe_targets_from_environment() { return std::nullopt; }

#endif

}  // namespace studio
