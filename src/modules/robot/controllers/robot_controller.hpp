/*
 * Declares the template commands in a form that takes the DatabaseManager, so a database that
 * can't be had comes back as the command's own error.
 */
#pragma once
// Commands of the robot templates.
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "modules/robot/models/robot.hpp"

namespace studio {
// Declaring the class is enough here, since std::shared_ptr accepts an incomplete type.
class DatabaseManager;
}

namespace studio::RobotController {

using Database = std::shared_ptr<DatabaseManager>;

std::expected<std::optional<robot::Model>, std::string> get_robot_by_id(Database db, std::string id);
std::expected<std::vector<robot::Model>, std::string> get_all_robots(Database db);
std::expected<robot::Model, std::string> upsert_robot_template(Database db, std::optional<std::string> robot_type,
                                                               std::optional<std::string> robot_name);

}  // namespace studio::RobotController
