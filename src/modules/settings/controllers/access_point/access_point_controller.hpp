#pragma once
// Commands of the robot's own access point: switch to it, ask whether it is up, and keep its
// name and password for the settings page.
#include <expected>
#include <optional>
#include <string>

#include "modules/settings/services/access_point/access_point_service.hpp"

namespace studio {

class CommandTable;

namespace AccessPointController {
std::expected<std::optional<std::string>, std::string> set_access_point(std::string ssid, std::string password);
std::expected<bool, std::string> is_access_point_active();
std::expected<std::optional<AccessPointCredentials>, std::string> get_access_point_credentials();
std::expected<void, std::string> save_access_point_credentials(std::string ssid, std::string password);
}  // namespace AccessPointController

void register_access_point_commands(CommandTable& table);

}  // namespace studio
