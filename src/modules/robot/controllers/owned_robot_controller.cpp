#include "modules/robot/controllers/owned_robot_controller.hpp"

#include "database/connection.hpp"
#include "database/database_manager.hpp"
#include "modules/robot/services/owned_robot_service.hpp"

namespace studio {

std::expected<std::optional<OwnedRobotWithRelations>, std::string> OwnedRobotController::get_owned_robot_by_id(
    Database db, std::string id) {
  auto c = require_database(db);
  if (!c) return std::unexpected(c.error());
  return OwnedRobotService::get_owned_robot_by_id(**c, id);
}

std::expected<std::optional<OwnedRobotWithRelations>, std::string> OwnedRobotController::get_owned_robot_by_nickname(
    Database db, std::string nickname) {
  auto c = require_database(db);
  if (!c) return std::unexpected(c.error());
  return OwnedRobotService::get_owned_robot_by_nickname(**c, nickname);
}

std::expected<std::vector<OwnedRobotWithRelations>, std::string> OwnedRobotController::get_owned_robots(Database db) {
  auto c = require_database(db);
  if (!c) return std::unexpected(c.error());
  return OwnedRobotService::get_owned_robots(**c);
}

std::expected<owned_robot::Model, std::string> OwnedRobotController::add_owned_robot(Database db,
                                                                                     AddOwnedRobotRequest request) {
  auto c = require_database(db);
  if (!c) return std::unexpected(c.error());
  return OwnedRobotService::add_owned_robot(**c, request.robot_id, request.nickname);
}

std::expected<owned_robot::Model, std::string> OwnedRobotController::update_owned_robot_nickname(
    Database db, UpdateOwnedRobotNicknameRequest request) {
  auto c = require_database(db);
  if (!c) return std::unexpected(c.error());
  return OwnedRobotService::update_owned_robot_nickname(**c, request.id, request.nickname);
}

std::expected<void, std::string> OwnedRobotController::delete_owned_robot(Database db, std::string id) {
  auto c = require_database(db);
  if (!c) return std::unexpected(c.error());
  return OwnedRobotService::delete_owned_robot(**c, id);
}

}  // namespace studio
