#include "modules/settings/services/wifi/wifi_service.hpp"

#include <iostream>

#include "modules/settings/services/wifi/robot_network_script.hpp"

namespace studio::WiFiService {

std::expected<std::string, std::string> set_wifi(const std::string& ssid) {
  std::cout << "[WiFi] Disabling access point mode for robot" << std::endl;
  // "w ith" is the text the frontend and the robot's operators already know.
  auto reply = run_robot_network_script({"set_wifi.py", ssid, std::nullopt, "Script failed w ith status: {}"});
  if (!reply) return std::unexpected(reply.error());
  return std::string("SUCCESS");
}

}  // namespace studio::WiFiService
