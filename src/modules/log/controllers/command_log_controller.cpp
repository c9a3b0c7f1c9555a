/*
 * Connects the command-log commands to the service. Each one first asks require_database for a
 * connection, returns that error text unchanged if there is none, and otherwise hands its
 * arguments to the service function of the same name. No state is kept between calls, and results
 * and service errors go back as they are.
 */
#include "modules/log/controllers/command_log_controller.hpp"

#include "database/connection.hpp"
#include "database/database_manager.hpp"

namespace studio {

// The result has three outcomes: an error text, a success without an entry, and a success with
// one. Callers must test both layers.
std::expected<std::optional<command_log::Model>, std::string> CommandLogController::get_command_log(Database db,
                                                                                                    std::string id) {
  auto c = require_database(db);
  if (!c) return std::unexpected(c.error());
  // The first star opens the expected and the second reaches the connection, so this is valid only
  // after the check above.
  return CommandLogService::get_command_log(**c, id);
}

std::expected<command_log::Model, std::string> CommandLogController::add_command_log(Database db,
                                                                                     command_log::Model command_log) {
  auto c = require_database(db);
  if (!c) return std::unexpected(c.error());
  return CommandLogService::add_command_log(**c, command_log);
}

std::expected<command_log::Model, std::string> CommandLogController::update_command_log(Database db,
                                                                                        command_log::Model command_log) {
  auto c = require_database(db);
  if (!c) return std::unexpected(c.error());
  return CommandLogService::update_command_log(**c, command_log);
}

// The flag inside a successful result comes straight from the service; an error is reported
// separately.
std::expected<bool, std::string> CommandLogController::delete_command_log(Database db, std::string id) {
  auto c = require_database(db);
  if (!c) return std::unexpected(c.error());
  return CommandLogService::delete_command_log(**c, id);
}

// Takes neither an id nor a filter, so nothing in this call narrows what is deleted.
std::expected<bool, std::string> CommandLogController::delete_all_command_logs(Database db) {
  auto c = require_database(db);
  if (!c) return std::unexpected(c.error());
  return CommandLogService::delete_all_command_logs(**c);
}

std::expected<PaginatedResponse<CommandLogWithRobot>, std::string> CommandLogController::get_command_logs_paginated(
    Database db, CommandLogFilters filters, PaginationParameters pagination) {
  auto c = require_database(db);
  if (!c) return std::unexpected(c.error());
  // Filters and page settings are passed on as received, with no limits applied at this level.
  return CommandLogService::get_command_logs_paginated(**c, filters, pagination);
}

}  // namespace studio
