/*
 * Answers the robot-template commands for callers that hold a DatabaseManager instead of a
 * connection. Each function first asks require_database for a connection, returns its error if
 * there is none, and otherwise passes on the service's result.
 */
#include "modules/robot/controllers/robot_controller.hpp"

#include "database/connection.hpp"
#include "database/database_manager.hpp"
#include "modules/robot/services/robot_service.hpp"

namespace studio {

std::expected<std::optional<robot::Model>, std::string> RobotController::get_robot_by_id(Database db, std::string id) {
  auto c = require_database(db);
  if (!c) return std::unexpected(c.error());
  // The first star opens the expected, the second the handle inside it; c keeps that handle until
  // the service returns.
  return RobotService::get_robot_by_id(**c, id);
}

std::expected<std::vector<robot::Model>, std::string> RobotController::get_all_robots(Database db) {
  auto c = require_database(db);
  if (!c) return std::unexpected(c.error());
  return RobotService::get_all_robots(**c);
}

std::expected<robot::Model, std::string> RobotController::upsert_robot_template(Database db,
                                                                                std::optional<std::string> robot_type,
                                                                                std::optional<std::string> robot_name) {
  auto c = require_database(db);
  if (!c) return std::unexpected(c.error());
  return RobotService::upsert_robot_template(**c, std::move(robot_type), std::move(robot_name));
}

}  // namespace studio
