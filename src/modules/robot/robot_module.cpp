#include "modules/robot/robot_module.hpp"

#include "database/database_manager.hpp"
#include "core/command_table.hpp"
#include "modules/robot/controllers/discovery_controller.hpp"
#include "modules/robot/controllers/owned_robot_controller.hpp"
#include "modules/robot/controllers/robot_controller.hpp"

namespace studio {

void register_robot_module_commands(CommandTable& t) {
  t.async("get_robot_by_id", &RobotController::get_robot_by_id, maybe_state<DatabaseManager>(), arg<std::string>("id"));
  t.async("get_all_robots", &RobotController::get_all_robots, maybe_state<DatabaseManager>());
  t.async("upsert_robot_template", &RobotController::upsert_robot_template, maybe_state<DatabaseManager>(),
          arg<std::optional<std::string>>("robotType"), arg<std::optional<std::string>>("robotName"));
  t.async("discover_lan_robots", &DiscoveryController::discover_lan_robots, app_handle());
  t.async("get_owned_robot_by_id", &OwnedRobotController::get_owned_robot_by_id, maybe_state<DatabaseManager>(),
          arg<std::string>("id"));
  t.async("get_owned_robot_by_nickname", &OwnedRobotController::get_owned_robot_by_nickname,
          maybe_state<DatabaseManager>(), arg<std::string>("nickname"));
  t.async("get_owned_robots", &OwnedRobotController::get_owned_robots, maybe_state<DatabaseManager>());
  t.async("add_owned_robot", &OwnedRobotController::add_owned_robot, maybe_state<DatabaseManager>(),
          arg<AddOwnedRobotRequest>("request"));
  t.async("update_owned_robot_nickname", &OwnedRobotController::update_owned_robot_nickname,
          maybe_state<DatabaseManager>(), arg<UpdateOwnedRobotNicknameRequest>("request"));
  t.async("delete_owned_robot", &OwnedRobotController::delete_owned_robot, maybe_state<DatabaseManager>(),
          arg<std::string>("id"));
}

}  // namespace studio
