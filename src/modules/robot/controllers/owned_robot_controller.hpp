#pragma once
// Commands of the owned robots and their two request records.
#include <expected>
#include <optional>
#include <string>

#include "common/json_codec.hpp"
#include "modules/robot/models/owned_robot.hpp"

namespace studio {

class Connection;

struct AddOwnedRobotRequest {
  std::string robot_id;
  std::optional<std::string> nickname;
};

template <>
struct RecordFields<AddOwnedRobotRequest> {
  static constexpr std::string_view name = "AddOwnedRobotRequest";
  static constexpr auto fields = std::make_tuple(field("robot_id", &AddOwnedRobotRequest::robot_id),
                                                 field("nickname", &AddOwnedRobotRequest::nickname));
};

struct UpdateOwnedRobotNicknameRequest {
  std::string id;
  std::string nickname;
};

template <>
struct RecordFields<UpdateOwnedRobotNicknameRequest> {
  static constexpr std::string_view name = "UpdateOwnedRobotNicknameRequest";
  static constexpr auto fields = std::make_tuple(field("id", &UpdateOwnedRobotNicknameRequest::id),
                                                 field("nickname", &UpdateOwnedRobotNicknameRequest::nickname));
};

// The two commands whose payload is a request record; the rest go straight to the service.
namespace OwnedRobotController {

std::expected<owned_robot::Model, std::string> add_owned_robot(Connection& db, AddOwnedRobotRequest request);
std::expected<owned_robot::Model, std::string> update_owned_robot_nickname(Connection& db,
                                                                           UpdateOwnedRobotNicknameRequest request);

}  // namespace OwnedRobotController
}  // namespace studio
