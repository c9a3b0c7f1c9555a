/*
 * Hands LAN discovery to LanRobotDiscoveryService, together with the application's runtime and the
 * DiscoveryTaskIds obtained from its states.
 */
#include "modules/robot/controllers/discovery_controller.hpp"

#include "core/application.hpp"
#include "core/command_table.hpp"
#include "modules/robot/services/discovery_service.hpp"

namespace studio {

std::expected<LanRobotDiscoveryResult, std::string> DiscoveryController::discover_lan_robots(Application& app) {
  return LanRobotDiscoveryService::discover_lan_robots(app.runtime(), *app.states().obtain<DiscoveryTaskIds>());
}


}  // namespace studio
