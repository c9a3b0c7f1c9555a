#pragma once
// The command log: one row per robot program the application starts, opened "running" when
// it starts and closed when it ends, and the paged, filtered list the frontend shows.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "database/pagination.hpp"
#include "database/timestamp.hpp"
#include "modules/log/models/command_log.hpp"
#include "modules/robot/models/robot.hpp"
#include "services/process/child_process.hpp"

namespace studio {

class Connection;

struct CommandLogFilters {
  std::optional<std::string> robot_id;
  std::optional<std::string> owned_robot_id;
  std::optional<std::string> status;
  std::optional<std::string> command;  // matched anywhere with LIKE
  std::optional<Timestamp> started_after;
  std::optional<Timestamp> started_before;
  std::optional<Timestamp> completed_after;
  std::optional<Timestamp> completed_before;
};

template <>
struct RecordFields<CommandLogFilters> {
  using F = CommandLogFilters;
  static constexpr std::string_view name = "CommandLogFilters";
  static constexpr auto fields = std::make_tuple(
      field("robot_id", &F::robot_id), field("owned_robot_id", &F::owned_robot_id), field("status", &F::status),
      field("command", &F::command), field("started_after", &F::started_after),
      field("started_before", &F::started_before), field("completed_after", &F::completed_after),
      field("completed_before", &F::completed_before));
};

// A row of the paged list: the record's keys, then "robot" (its template or null).
struct CommandLogWithRobot {
  command_log::Model log;
  std::optional<robot::Model> robot;
};

template <>
struct JsonCodec<CommandLogWithRobot> {
  static std::string expecting() { return "struct CommandLogWithRobot"; }
  static Json write(const CommandLogWithRobot& v);
};

inline constexpr const char* kCommandLogNotFound = "RecordNotFound Error: Command log not found";
inline constexpr const char* kNoRecordsUpdated = "None of the records are updated";

namespace CommandLogService {

// Opens a row for a program being started. The template is found by robot type and the owned
// robot by nickname; either may be absent.
std::expected<command_log::Model, std::string> add_robot_command_log(const std::optional<std::string>& robot_type,
                                                                     const std::optional<std::string>& nickname,
                                                                     Connection& db, const std::string& command);

// Closes a row (deleted or not): status, exit code and error message as given, completion
// time now and the duration from its start.
std::expected<command_log::Model, std::string> update_robot_command_log(Connection& db, const std::string& id,
                                                                        const std::string& status,
                                                                        std::optional<std::int32_t> exit_code,
                                                                        std::optional<std::string> error_message);

// Closes a run's row on a thread of its own; returns at once. Without an exit status (the
// owner stopped the child) the row is closed "success"; with one, a non-zero exit or a signal
// closes it "failed" with the exit code.
void close_run_row(std::shared_ptr<Connection> db, std::string command_log_id,
                   std::optional<ExitStatus> exit_status = std::nullopt);

std::expected<std::optional<command_log::Model>, std::string> get_command_log(Connection& db, const std::string& id);
std::expected<command_log::Model, std::string> add_command_log(Connection& db, const command_log::Model& record);
std::expected<command_log::Model, std::string> update_command_log(Connection& db, const command_log::Model& record);
std::expected<bool, std::string> delete_command_log(Connection& db, const std::string& id);
std::expected<bool, std::string> delete_all_command_logs(Connection& db);

std::expected<PaginatedResponse<CommandLogWithRobot>, std::string> get_command_logs_paginated(
    Connection& db, const CommandLogFilters& filters, const PaginationParameters& pagination);

// The WHERE clause of the paged list (from "WHERE") and its parameters, in order.
std::pair<std::string, SqlParams> command_log_filter_clause(const CommandLogFilters& filters);

}  // namespace CommandLogService
}  // namespace studio
