#pragma once
// Wi-Fi commands: the computer's own Wi-Fi (scan, join, current network, leave) and the
// robot's switch from its access point back to Wi-Fi.
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "modules/settings/services/wifi/wifi_network.hpp"

namespace studio {

class CommandTable;

namespace WiFiController {
std::expected<std::vector<WiFiNetwork>, std::string> scan_wifi_networks();
std::expected<std::string, std::string> connect_to_wifi(std::string ssid, std::string password,
                                                        std::optional<std::string> security);
std::expected<std::optional<WiFiNetwork>, std::string> get_current_wifi_connection();
std::expected<std::string, std::string> disconnect_from_wifi();
std::expected<std::string, std::string> set_wifi(std::string ssid);
}  // namespace WiFiController

void register_wifi_commands(CommandTable& table);

}  // namespace studio
