/*
 * Declares the LAN discovery command; forward declarations spare includers the application's
 * headers.
 */
#pragma once
#include <expected>
#include <string>

#include "modules/robot/services/discovery_types.hpp"

namespace studio {

class Application;
class CommandTable;

namespace DiscoveryController {
std::expected<LanRobotDiscoveryResult, std::string> discover_lan_robots(Application& app);
}

}  // namespace studio
