/*
 * Carries out the Wi-Fi commands and registers them. Scanning, joining, querying and leaving go to
 * NmcliWiFiService, while the robot's switch back to Wi-Fi goes to WiFiService. Only the scan does
 * work of its own on the result.
 */
#include "modules/settings/controllers/wifi/wifi_controller.hpp"

#include "core/command_table.hpp"
#include "modules/settings/services/wifi/nmcli_wifi_service.hpp"
#include "modules/settings/services/wifi/wifi_service.hpp"

namespace studio {

// This build runs on Linux, desktop and robot alike: the computer's Wi-Fi is NetworkManager's.
std::expected<std::vector<WiFiNetwork>, std::string> WiFiController::scan_wifi_networks() {
  auto networks = NmcliWiFiService::scan_wifi();
  if (!networks) return std::unexpected(networks.error());
  // The scanned list is passed through normalize_networks before it reaches the caller, so a
  // change to how networks are presented belongs there and not here.
  return normalize_networks(std::move(*networks));
}

std::expected<std::string, std::string> WiFiController::connect_to_wifi(std::string ssid, std::string password,
                                                                        std::optional<std::string> security) {
  return NmcliWiFiService::connect_wifi(ssid, password, security);
}

std::expected<std::optional<WiFiNetwork>, std::string> WiFiController::get_current_wifi_connection() {
  return NmcliWiFiService::get_current_wifi();
}

std::expected<std::string, std::string> WiFiController::disconnect_from_wifi() {
  return NmcliWiFiService::disconnect_wifi();
}

// Takes only the SSID: unlike connect_to_wifi, no password is passed along on this route.
std::expected<std::string, std::string> WiFiController::set_wifi(std::string ssid) {
  return WiFiService::set_wifi(ssid);
}

// Each of these is async, so none holds up the caller while the network is being worked on.
// Security is the one optional argument.
void register_wifi_commands(CommandTable& t) {
  t.async("scan_wifi_networks", &WiFiController::scan_wifi_networks);
  t.async("connect_to_wifi", &WiFiController::connect_to_wifi, arg<std::string>("ssid"), arg<std::string>("password"),
          arg<std::optional<std::string>>("security"));
  t.async("get_current_wifi_connection", &WiFiController::get_current_wifi_connection);
  t.async("disconnect_from_wifi", &WiFiController::disconnect_from_wifi);
  t.async("set_wifi", &WiFiController::set_wifi, arg<std::string>("ssid"));
}

}  // namespace studio
