#pragma once
// The robot leaves its access point and joins a Wi-Fi network, through its own script.
#include <expected>
#include <string>

namespace studio::WiFiService {

// "SUCCESS", or the script's failure.
std::expected<std::string, std::string> set_wifi(const std::string& ssid);

}  // namespace studio::WiFiService
