/*
 * Makes new owned-robot records, reads owned robots joined with their template and writes the pair
 * as JSON. The select and the row reader must agree on the column prefix.
 */
#include "modules/robot/models/owned_robot.hpp"

#include <fmt/format.h>

#include "database/record_mapping.hpp"
#include "database/uuid.hpp"

namespace studio {

namespace {
// Keeps the template's id, robot_type and time stamps from clashing with the owned robot's
// columns.
constexpr std::string_view kRobotPrefix = "robot__";
}

owned_robot::Model owned_robot::new_record(std::string robot_id) {
  Timestamp now = Timestamp::now();
  Model m;
  m.id = new_uuid_v7();
  m.robot_id = std::move(robot_id);
  m.registration_date = now;
  m.confirmation_date = now;
  m.last_active_date = now;
  m.created_at = now;
  m.updated_at = now;
  return m;
}

std::string owned_robot_with_relations_select() {
  return fmt::format(
      "SELECT {}, {} FROM \"owned_robot\" LEFT JOIN \"robot\" ON \"robot\".\"id\" = \"owned_robot\".\"robot_id\"",
      column_list<owned_robot::Model>("owned_robot"), column_list<robot::Model>("robot", kRobotPrefix));
}

std::expected<OwnedRobotWithRelations, std::string> read_owned_robot_with_relations(const Statement& row) {
  auto owned = read_record<owned_robot::Model>(row);
  if (!owned) return std::unexpected(owned.error());
  // The left join keeps an owned robot whose template row is missing; only its robot part is then
  // empty.
  return OwnedRobotWithRelations{std::move(*owned), read_related<robot::Model>(row, kRobotPrefix)};
}

Json JsonCodec<OwnedRobotWithRelations>::write(const OwnedRobotWithRelations& v) {
  return write_flattened(v.owned_robot, "robot", write_json(v.robot));
}

}  // namespace studio
