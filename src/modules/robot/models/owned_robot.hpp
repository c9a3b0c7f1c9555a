#pragma once
// The owned robot record: one row of `owned_robot`, one of the operator's robots, and
// `OwnedRobotWithRelations`, an owned robot with its template as the owned-robot reads
// answer it.
#include <optional>
#include <string>

#include "common/json_codec.hpp"
#include "database/connection.hpp"
#include "database/timestamp.hpp"
#include "modules/robot/models/robot.hpp"

namespace studio::owned_robot {

struct Model {
  std::string id;
  std::string robot_id;  // the template: `robot`.`id`
  std::optional<std::string> nickname;  // unique among the owned robots that have one
  Timestamp registration_date;
  Timestamp confirmation_date;
  Timestamp last_active_date;
  std::optional<Timestamp> created_at;
  std::optional<Timestamp> updated_at;
  std::optional<Timestamp> deleted_at;
};

// A new identifier, the given template id (not looked up: the foreign key checks it on
// insert), and one current time in all five time stamps.
Model new_record(std::string robot_id);

}  // namespace studio::owned_robot

namespace studio {

template <>
struct RecordFields<owned_robot::Model> {
  using M = owned_robot::Model;
  static constexpr std::string_view name = "Model";
  static constexpr std::string_view table = "owned_robot";
  static constexpr auto fields = std::make_tuple(
      field("id", &M::id), field("robot_id", &M::robot_id), field("nickname", &M::nickname),
      field("registration_date", &M::registration_date), field("confirmation_date", &M::confirmation_date),
      field("last_active_date", &M::last_active_date), field("created_at", &M::created_at),
      field("updated_at", &M::updated_at), field("deleted_at", &M::deleted_at));
};

struct OwnedRobotWithRelations {
  owned_robot::Model owned_robot;
  std::optional<robot::Model> robot;  // absent when no `robot` row has the owned robot's robot_id
};

// `SELECT <owned robot columns>, <template columns> FROM "owned_robot" LEFT JOIN "robot" ...`;
// the caller appends its WHERE and ORDER BY (columns qualified by "owned_robot").
std::string owned_robot_with_relations_select();

// One row of that select.
std::expected<OwnedRobotWithRelations, std::string> read_owned_robot_with_relations(const Statement& row);

// JSON: the owned robot's nine keys, then "robot" (the template's object or null).
template <>
struct JsonCodec<OwnedRobotWithRelations> {
  static std::string expecting() { return "struct OwnedRobotWithRelations"; }
  static Json write(const OwnedRobotWithRelations& v);
};

}  // namespace studio
