/*
 * Declares the command-log operations as free functions in a namespace, so there is no controller
 * object to create or keep. They report failure as a text inside std::expected instead of throwing
 * it.
 */
#pragma once
// Commands of the command log: thin wrappers that take the database and call the service.
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "modules/log/services/command_log_service.hpp"

namespace studio {
// A forward declaration is enough, since a shared_ptr may name an incomplete type; the source file
// includes the full definition.
class DatabaseManager;
}

namespace studio::CommandLogController {

using Database = std::shared_ptr<DatabaseManager>;

std::expected<std::optional<command_log::Model>, std::string> get_command_log(Database db, std::string id);
std::expected<command_log::Model, std::string> add_command_log(Database db, command_log::Model command_log);
std::expected<command_log::Model, std::string> update_command_log(Database db, command_log::Model command_log);
std::expected<bool, std::string> delete_command_log(Database db, std::string id);
std::expected<bool, std::string> delete_all_command_logs(Database db);
// Yields one page of entries of type CommandLogWithRobot, not the bare model that the other calls
// return.
std::expected<PaginatedResponse<CommandLogWithRobot>, std::string> get_command_logs_paginated(
    Database db, CommandLogFilters filters, PaginationParameters pagination);

}  // namespace studio::CommandLogController
