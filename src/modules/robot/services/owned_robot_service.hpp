#pragma once
// The operator's own robots. The nickname names the robot's files everywhere else, so the
// rename moves its cache directory and calibration files along with the row.
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "modules/robot/models/owned_robot.hpp"

namespace studio {
class Connection;
}

namespace studio::OwnedRobotService {

std::expected<std::vector<OwnedRobotWithRelations>, std::string> get_owned_robots(Connection& db);
std::expected<std::optional<OwnedRobotWithRelations>, std::string> get_owned_robot_by_id(Connection& db,
                                                                                         const std::string& id);
// Exact, case-sensitive, untrimmed match.
std::expected<std::optional<OwnedRobotWithRelations>, std::string> get_owned_robot_by_nickname(
    Connection& db, const std::string& nickname);

std::expected<owned_robot::Model, std::string> add_owned_robot(Connection& db, const std::string& robot_id,
                                                               const std::optional<std::string>& nickname);

// Errors are texts ready for the frontend. On any failure the row and the files are as before.
std::expected<owned_robot::Model, std::string> update_owned_robot_nickname(Connection& db, const std::string& id,
                                                                           const std::string& nickname);

// Finishes or undoes the file moves of renames a crash cut short, by what the row says. Run at
// start-up, before any command.
void settle_interrupted_renames(Connection& db);

std::expected<void, std::string> delete_owned_robot(Connection& db, const std::string& id);

}  // namespace studio::OwnedRobotService
