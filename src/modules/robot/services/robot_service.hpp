#pragma once
// Robot templates: read, and created only by the upsert. Live templates are those whose
// `deleted_at` is null; look-ups by type or name take the first row the database returns.
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "modules/robot/models/robot.hpp"

namespace studio {
class Connection;
}

namespace studio::RobotService {

std::expected<std::optional<robot::Model>, std::string> get_robot_by_id(Connection& db, const std::string& id);
std::expected<std::vector<robot::Model>, std::string> get_all_robots(Connection& db);
std::expected<std::optional<robot::Model>, std::string> get_robot_by_type(Connection& db, const std::string& robot_type);
std::expected<std::optional<robot::Model>, std::string> get_robot_by_name(Connection& db, const std::string& name);

// The live template of the (trimmed) type, else the one of the (trimmed) name, else a new one.
std::expected<robot::Model, std::string> upsert_robot_template(Connection& db, std::optional<std::string> robot_type,
                                                               std::optional<std::string> name);

}  // namespace studio::RobotService
