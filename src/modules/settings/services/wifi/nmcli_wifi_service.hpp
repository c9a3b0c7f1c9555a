#pragma once
// The desktop Wi-Fi commands on Linux, through NetworkManager's nmcli: the same records and
// texts as the macOS tools give. A password goes to nmcli on its standard input ("--ask"),
// never on its command line.
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "modules/settings/services/wifi/wifi_network.hpp"

namespace studio::NmcliWiFiService {

std::expected<std::vector<WiFiNetwork>, std::string> scan_wifi();
std::expected<std::string, std::string> connect_wifi(const std::string& ssid, const std::string& password,
                                                     const std::optional<std::string>& security);
std::expected<std::optional<WiFiNetwork>, std::string> get_current_wifi();
std::expected<std::string, std::string> disconnect_wifi();

}  // namespace studio::NmcliWiFiService
