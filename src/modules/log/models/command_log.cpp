/*
 * Makes fresh command-log records and reads log rows joined with their robot template. The select
 * and the reader belong together: columns are named with a prefix in one and looked up by it in
 * the other.
 */
#include "modules/log/models/command_log.hpp"

#include <fmt/format.h>

#include "database/record_mapping.hpp"
#include "database/uuid.hpp"

namespace studio {

namespace {
// Both tables have columns such as id and created_at; the prefix keeps the robot's apart in the
// joined row.
constexpr std::string_view kRobotPrefix = "robot__";
}

command_log::Model command_log::new_record() {
  Model m;
  m.id = new_uuid_v7();
  m.status = "running";
  m.started_at = Timestamp::now();
  m.created_at = Timestamp::now();
  m.updated_at = Timestamp::now();
  return m;
}

std::string command_log_with_robot_select() {
  return fmt::format(
      "SELECT {}, {} FROM \"command_log\" LEFT JOIN \"robot\" ON \"robot\".\"id\" = \"command_log\".\"robot_id\"",
      column_list<command_log::Model>("command_log"), column_list<robot::Model>("robot", kRobotPrefix));
}

std::expected<std::pair<command_log::Model, std::optional<robot::Model>>, std::string> read_command_log_with_robot(
    const Statement& row) {
  auto log = read_record<command_log::Model>(row);
  if (!log) return std::unexpected(log.error());
  return std::pair{std::move(*log), read_related<robot::Model>(row, kRobotPrefix)};
}

}  // namespace studio
