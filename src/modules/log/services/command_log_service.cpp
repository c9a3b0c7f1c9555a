/*
 * Keeps the command log in the database. A run's row is opened by add_robot_command_log with
 * status "running", and the id it returns is later given to close_run_row, which has
 * update_robot_command_log finish the row on a background thread. The remaining functions serve
 * the frontend's commands: single-row reads and writes, deletion and the filtered page. Writes
 * that return a record read it back first, so the caller gets what the database holds. Failures
 * travel as error strings in std::expected.
 */
#include "modules/log/services/command_log_service.hpp"

#include <cstdio>
#include <iostream>

#include <fmt/format.h>

#include "database/record_mapping.hpp"
#include "core/owned_threads.hpp"

namespace studio {

Json JsonCodec<CommandLogWithRobot>::write(const CommandLogWithRobot& v) {
  return write_flattened(v.log, "robot", write_json(v.robot));
}

namespace {

// Has no deleted_at condition, so a run whose row was soft-deleted meanwhile can still be closed
// and read back. The text is built once, on first use.
const std::string& select_by_id_sql() {
  static const std::string sql =
      "SELECT " + column_list<command_log::Model>() + " FROM \"command_log\" WHERE \"id\" = ? LIMIT 1";
  return sql;
}

// Tells two failures apart: the outer check is for a query that failed, the inner one for a query
// that worked but found no row, which here counts as an error.
std::expected<command_log::Model, std::string> read_back(Connection& db, const std::string& id) {
  auto stored = query_record<command_log::Model>(db, select_by_id_sql(), id);
  if (!stored) return std::unexpected(stored.error());
  if (!*stored) return std::unexpected(std::string(kCommandLogNotFound));
  return std::move(**stored);
}

void write_stderr_line(const std::string& text) {
  // The newline is joined on first so that one fwrite carries the whole line; closers reporting at
  // the same time then don't split each other's lines.
  std::string line = text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// The row's robot ids, looked up here rather than through the robot services: the robot
// module sits above the command log. A scalar subquery gives NULL when nothing matches.
std::expected<std::optional<std::string>, std::string> live_robot_id(Connection& db, const std::string& robot_type) {
  return db.query_value<std::optional<std::string>>(
      "SELECT (SELECT \"id\" FROM \"robot\" WHERE \"deleted_at\" IS NULL AND \"robot_type\" = ? LIMIT 1)",
      robot_type);
}

std::expected<std::optional<std::string>, std::string> live_owned_robot_id(Connection& db,
                                                                           const std::string& nickname) {
  // The order makes the choice repeatable should several live rows share the nickname: the lowest
  // id wins.
  return db.query_value<std::optional<std::string>>(
      "SELECT (SELECT \"id\" FROM \"owned_robot\" WHERE \"deleted_at\" IS NULL AND \"nickname\" = ? "
      "ORDER BY \"id\" ASC LIMIT 1)",
      nickname);
}

}  // namespace

void CommandLogService::close_run_row(std::shared_ptr<Connection> db, std::string command_log_id,
                                         std::optional<ExitStatus> exit_status) {
  // Off the caller's thread (a monitor or a stop must not wait for the database), on threads
  // joined at exit so that no closing is cut off half-way.
  static OwnedThreads closers;
  // The thread holds its own share of the connection and its own copy of the id, since the caller
  // may have dropped both by the time it runs.
  closers.start([db = std::move(db), id = std::move(command_log_id), exit_status] {
    std::string status = "success";
    std::optional<std::int32_t> exit_code;
    std::optional<std::string> error_message;
    // Only an unsuccessful exit is recorded in detail: exit code 3 gives "failed", exit_code 3 and
    // a message. A clean exit is stored like a missing status, as "success" with exit_code NULL
    // rather than 0.
    if (exit_status && !exit_status->success()) {
      status = "failed";
      exit_code = exit_status->code;
      error_message = fmt::format("Process ended with {}", describe_exit_status(*exit_status));
    }
    auto updated = update_robot_command_log(*db, id, status, exit_code, error_message);
    // The caller has long moved on, so there is nobody to return the error to.
    if (!updated) write_stderr_line(fmt::format("Failed to update command log: {}", updated.error()));
  });
}

std::expected<command_log::Model, std::string> CommandLogService::add_robot_command_log(
    const std::optional<std::string>& robot_type, const std::optional<std::string>& nickname, Connection& db,
    const std::string& command) {
  std::optional<std::string> robot_id, owned_robot_id;
  // Both lookups run before the insert, so a failing query leaves no half-filled row behind. A
  // type or nickname that matches nothing is no failure: the id stays NULL and the run is logged
  // all the same.
  if (robot_type) {
    auto found = live_robot_id(db, *robot_type);
    if (!found) return std::unexpected(found.error());
    robot_id = std::move(*found);
  }
  if (nickname) {
    auto found = live_owned_robot_id(db, *nickname);
    if (!found) return std::unexpected(found.error());
    owned_robot_id = std::move(*found);
  }
  command_log::Model record = command_log::new_record();
  record.command = command;
  record.robot_id = std::move(robot_id);
  record.owned_robot_id = std::move(owned_robot_id);
  if (auto inserted = insert_record(db, record); !inserted) return std::unexpected(inserted.error());
  return read_back(db, record.id);
}

std::expected<command_log::Model, std::string> CommandLogService::update_robot_command_log(
    Connection& db, const std::string& id, const std::string& status, std::optional<std::int32_t> exit_code,
    std::optional<std::string> error_message) {
  // The row is loaded first because its started_at is needed for the duration.
  auto found = query_record<command_log::Model>(db, select_by_id_sql(), id);
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::unexpected(std::string(kCommandLogNotFound));
  command_log::Model record = std::move(**found);
  // One clock reading serves all three values, so completed_at minus started_at always agrees with
  // execution_time_ms: a start at 10:00:00.000 and an end at 10:00:02.500 give 2500.
  const Timestamp now = Timestamp::now();
  record.status = status;
  record.exit_code = exit_code;
  record.error_message = std::move(error_message);
  record.completed_at = now;
  record.execution_time_ms = now.milliseconds_since(record.started_at);
  record.updated_at = now;
  // Naming the columns leaves the others, such as output and description, as they are in the
  // database. Exit code and error message are written even when empty, so closing a row again
  // replaces the earlier outcome.
  auto written = update_record(db, record,
                               {"status", "exit_code", "error_message", "completed_at", "execution_time_ms", "updated_at"});
  if (!written) return std::unexpected(written.error());
  return read_back(db, id);
}

std::expected<std::optional<command_log::Model>, std::string> CommandLogService::get_command_log(Connection& db,
                                                                                                 const std::string& id) {
  // Unlike select_by_id_sql, this hides soft-deleted rows. They look the same as an unknown id: an
  // empty optional, not an error.
  static const std::string sql = "SELECT " + column_list<command_log::Model>() +
                                 " FROM \"command_log\" WHERE \"id\" = ? AND \"deleted_at\" IS NULL LIMIT 1";
  return query_record<command_log::Model>(db, sql, id);
}

std::expected<command_log::Model, std::string> CommandLogService::add_command_log(Connection& db,
                                                                                  const command_log::Model& record) {
  // The record goes in as given. Nothing is filled in here, so the caller has to supply the id,
  // status and times.
  if (auto inserted = insert_record(db, record); !inserted) return std::unexpected(inserted.error());
  return read_back(db, record.id);
}

std::expected<command_log::Model, std::string> CommandLogService::update_command_log(Connection& db,
                                                                                     const command_log::Model& record) {
  // Replaces every mapped column except the id, so the caller must send the full record and not
  // just the changes. updated_at comes from the record too, not from the clock, and deleted_at is
  // included, which lets this command soft-delete or restore a row.
  auto written = update_record(db, record,
                               {"command", "description", "status", "exit_code", "output", "error_message", "robot_id",
                                "owned_robot_id", "execution_time_ms", "started_at", "completed_at", "created_at",
                                "updated_at", "deleted_at"});
  if (!written) return std::unexpected(written.error());
  // An update that matches no row is not a database error; without this check an unknown id would
  // surface as read_back's "not found" message instead.
  if (*written == 0) return std::unexpected(std::string(kNoRecordsUpdated));
  return read_back(db, record.id);
}

std::expected<bool, std::string> CommandLogService::delete_command_log(Connection& db, const std::string& id) {
  // Removes the row itself and doesn't set deleted_at. The number of deleted rows is not looked
  // at, so an unknown id also answers true.
  auto deleted = db.execute("DELETE FROM \"command_log\" WHERE \"id\" = ?", id);
  if (!deleted) return std::unexpected(deleted.error());
  return true;
}

std::expected<bool, std::string> CommandLogService::delete_all_command_logs(Connection& db) {
  auto deleted = db.execute("DELETE FROM \"command_log\"");
  if (!deleted) return std::unexpected(deleted.error());
  return true;
}

std::pair<std::string, SqlParams> CommandLogService::command_log_filter_clause(const CommandLogFilters& filters) {
  // Every value is a bound parameter; only the fixed column conditions go into the text.
  std::string where = "WHERE \"command_log\".\"deleted_at\" IS NULL";
  SqlParams params;
  // Adds a condition and its value in one step, which keeps the nth question mark matched to the
  // nth parameter. With status "failed" and command "arm" the clause ends in two conditions, and
  // params holds "failed" and "%arm%" in that order.
  auto add = [&](const char* condition, SqlValue value) {
    where += " AND ";
    where += condition;
    params.push_back(std::move(value));
  };
  if (filters.robot_id) add("\"command_log\".\"robot_id\" = ?", *filters.robot_id);
  if (filters.owned_robot_id) add("\"command_log\".\"owned_robot_id\" = ?", *filters.owned_robot_id);
  if (filters.status) add("\"command_log\".\"status\" = ?", *filters.status);
  if (filters.command) add("\"command_log\".\"command\" LIKE ?", "%" + *filters.command + "%");
  // Both ends of a time range are inclusive, and the bounds are passed in the database's text
  // form.
  if (filters.started_after) add("\"command_log\".\"started_at\" >= ?", filters.started_after->database_text());
  if (filters.started_before) add("\"command_log\".\"started_at\" <= ?", filters.started_before->database_text());
  // A row still running has a NULL completed_at, for which the comparison is never true, so
  // setting either completion bound leaves such rows out.
  if (filters.completed_after) add("\"command_log\".\"completed_at\" >= ?", filters.completed_after->database_text());
  if (filters.completed_before)
    add("\"command_log\".\"completed_at\" <= ?", filters.completed_before->database_text());
  return {std::move(where), std::move(params)};
}

std::expected<PaginatedResponse<CommandLogWithRobot>, std::string> CommandLogService::get_command_logs_paginated(
    Connection& db, const CommandLogFilters& filters, const PaginationParameters& pagination) {
  auto [where, params] = command_log_filter_clause(filters);
  // The template join adds no rows (it matches on the template's key), so the count leaves it out.
  const std::string count_sql = "SELECT COUNT(*) FROM \"command_log\" " + where;
  // The same clause serves the count and the joined select. Its columns must stay qualified,
  // because "robot" also has a deleted_at and a bare name would be ambiguous here.
  const std::string rows_sql =
      command_log_with_robot_select() + " " + where + " ORDER BY \"command_log\".\"started_at\" DESC";
  auto page = query_page<CommandLogWithRobot>(db, pagination, count_sql, rows_sql, params,
                                              [](const Statement& row) -> std::expected<CommandLogWithRobot, std::string> {
                                                auto pair = read_command_log_with_robot(row);
                                                if (!pair) return std::unexpected(pair.error());
                                                return CommandLogWithRobot{std::move(pair->first),
                                                                           std::move(pair->second)};
                                              });
  // The error is only printed on the way; the caller still receives it.
  if (!page) std::cout << "Error in service: " << page.error() << std::endl;
  return page;
}

}  // namespace studio
