/*
 * Unpacks the two request records into plain arguments for OwnedRobotService and returns its
 * result or error unchanged.
 */
#include "modules/robot/controllers/owned_robot_controller.hpp"

#include "database/connection.hpp"
#include "modules/robot/services/owned_robot_service.hpp"

namespace studio {

std::expected<owned_robot::Model, std::string> OwnedRobotController::add_owned_robot(Connection& db,
                                                                                     AddOwnedRobotRequest request) {
  // The nickname is passed on as an optional, so the service sees whether one was given.
  return OwnedRobotService::add_owned_robot(db, request.robot_id, request.nickname);
}

std::expected<owned_robot::Model, std::string> OwnedRobotController::update_owned_robot_nickname(
    Connection& db, UpdateOwnedRobotNicknameRequest request) {
  return OwnedRobotService::update_owned_robot_nickname(db, request.id, request.nickname);
}

}  // namespace studio
