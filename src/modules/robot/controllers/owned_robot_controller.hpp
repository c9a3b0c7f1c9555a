#pragma once
// Commands of the owned robots and their two request records.
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/json_codec.hpp"
#include "modules/robot/models/owned_robot.hpp"

namespace studio {

class DatabaseManager;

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

namespace OwnedRobotController {

using Database = std::shared_ptr<DatabaseManager>;

std::expected<std::optional<OwnedRobotWithRelations>, std::string> get_owned_robot_by_id(Database db, std::string id);
std::expected<std::optional<OwnedRobotWithRelations>, std::string> get_owned_robot_by_nickname(Database db,
                                                                                               std::string nickname);
std::expected<std::vector<OwnedRobotWithRelations>, std::string> get_owned_robots(Database db);
std::expected<owned_robot::Model, std::string> add_owned_robot(Database db, AddOwnedRobotRequest request);
std::expected<owned_robot::Model, std::string> update_owned_robot_nickname(Database db,
                                                                           UpdateOwnedRobotNicknameRequest request);
std::expected<void, std::string> delete_owned_robot(Database db, std::string id);

}  // namespace OwnedRobotController
}  // namespace studio
