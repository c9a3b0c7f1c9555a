#pragma once
// The command-log record: one row of `command_log`, one robot program the application
// started, with its outcome. The table's `profile_id` column is not a field: inserts leave
// it NULL and no read takes it.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "common/json_codec.hpp"
#include "database/connection.hpp"
#include "database/timestamp.hpp"
#include "modules/robot/models/robot.hpp"

namespace studio::command_log {

struct Model {
  std::string id;
  std::string command;
  std::optional<std::string> description;
  std::string status;  // "running" while the program runs, "success" once closed
  std::optional<std::int32_t> exit_code;
  std::optional<std::string> output;
  std::optional<std::string> error_message;
  std::optional<std::string> robot_id;        // `robot`.`id`
  std::optional<std::string> owned_robot_id;  // `owned_robot`.`id`
  std::optional<std::int64_t> execution_time_ms;
  Timestamp started_at;
  std::optional<Timestamp> completed_at;
  std::optional<Timestamp> created_at;
  std::optional<Timestamp> updated_at;
  std::optional<Timestamp> deleted_at;
};

// A new identifier, an empty command, "running", and started/created/updated read from the
// clock one after the other.
Model new_record();

}  // namespace studio::command_log

namespace studio {

template <>
struct RecordFields<command_log::Model> {
  using M = command_log::Model;
  static constexpr std::string_view name = "Model";
  static constexpr std::string_view table = "command_log";
  static constexpr auto fields = std::make_tuple(
      field("id", &M::id), field("command", &M::command), field("description", &M::description),
      field("status", &M::status), field("exit_code", &M::exit_code), field("output", &M::output),
      field("error_message", &M::error_message), field("robot_id", &M::robot_id),
      field("owned_robot_id", &M::owned_robot_id), field("execution_time_ms", &M::execution_time_ms),
      field("started_at", &M::started_at), field("completed_at", &M::completed_at),
      field("created_at", &M::created_at), field("updated_at", &M::updated_at), field("deleted_at", &M::deleted_at));
};

// `SELECT <command-log columns>, <template columns> FROM "command_log" LEFT JOIN "robot" ...`;
// the caller appends its WHERE and ORDER BY (columns qualified by "command_log").
std::string command_log_with_robot_select();

// One row of that select: the record and its template (absent when the row has no robot_id
// or the template is gone).
std::expected<std::pair<command_log::Model, std::optional<robot::Model>>, std::string> read_command_log_with_robot(
    const Statement& row);

}  // namespace studio
