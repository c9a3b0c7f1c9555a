/*
 * Registers the robot commands: templates, LAN discovery and owned robots. Entries whose payload
 * is made of single values go straight to the services, while those with a request record pass
 * through a controller that unpacks it. The sources after a handler must follow its parameter
 * order.
 */
#include "modules/robot/robot_module.hpp"

#include "database/database_param.hpp"
#include "core/command_table.hpp"
#include "modules/robot/controllers/discovery_controller.hpp"
#include "modules/robot/controllers/owned_robot_controller.hpp"
#include "modules/robot/services/owned_robot_service.hpp"
#include "modules/robot/services/robot_service.hpp"

namespace studio {

void register_robot_module_commands(CommandTable& t) {
  t.async("get_robot_by_id", &RobotService::get_robot_by_id, database(), arg<std::string>("id"));
  t.async("get_all_robots", &RobotService::get_all_robots, database());
  // Either value may be missing from the payload; the service receives both as optionals.
  t.async("upsert_robot_template", &RobotService::upsert_robot_template, database(),
          arg<std::optional<std::string>>("robotType"), arg<std::optional<std::string>>("robotName"));
  // Takes the application rather than the database, since the controller needs its runtime and
  // states.
  t.async("discover_lan_robots", &DiscoveryController::discover_lan_robots, app_handle());
  t.async("get_owned_robot_by_id", &OwnedRobotService::get_owned_robot_by_id, database(),
          arg<std::string>("id"));
  t.async("get_owned_robot_by_nickname", &OwnedRobotService::get_owned_robot_by_nickname,
          database(), arg<std::string>("nickname"));
  t.async("get_owned_robots", &OwnedRobotService::get_owned_robots, database());
  // The whole record sits under the single key "request".
  t.async("add_owned_robot", &OwnedRobotController::add_owned_robot, database(),
          arg<AddOwnedRobotRequest>("request"));
  t.async("update_owned_robot_nickname", &OwnedRobotController::update_owned_robot_nickname,
          database(), arg<UpdateOwnedRobotNicknameRequest>("request"));
  t.async("delete_owned_robot", &OwnedRobotService::delete_owned_robot, database(),
          arg<std::string>("id"));
}

}  // namespace studio
