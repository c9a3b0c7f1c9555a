/*
 * Ties command names to the functions that answer them. The command-log commands are registered
 * with async and work on the database; the file-log and mode commands are registered with sync and
 * never ask for it. After the handler, an entry names the sources of its parameters in the
 * handler's own order, so changing a signature in the service or controller means changing the
 * entry here too.
 */
#include "modules/log/log_module.hpp"

#include "database/database_param.hpp"
#include "core/command_table.hpp"
#include "core/app_mode.hpp"
#include "modules/log/controllers/log_file_controller.hpp"
#include "modules/log/services/command_log_service.hpp"

namespace studio {

void register_log_module_commands(CommandTable& t) {
  t.async("get_command_log", &CommandLogService::get_command_log, database(), arg<std::string>("id"));
  t.async("add_command_log", &CommandLogService::add_command_log, database(),
          arg<command_log::Model>("commandLog"));
  t.async("update_command_log", &CommandLogService::update_command_log, database(),
          arg<command_log::Model>("commandLog"));
  t.async("delete_command_log", &CommandLogService::delete_command_log, database(),
          arg<std::string>("id"));
  // Takes nothing from the payload: the service deletes without a filter, soft-deleted rows
  // included.
  t.async("delete_all_command_logs", &CommandLogService::delete_all_command_logs, database());
  t.async("get_command_logs_paginated", &CommandLogService::get_command_logs_paginated,
          database(), arg<CommandLogFilters>("filters"), arg<PaginationParameters>("pagination"));
}

void register_log_file_commands(CommandTable& t) {
  t.sync("get_app_mode", &LogFileController::get_app_mode, state<AppMode>());
  t.sync("get_log_dir", &LogFileController::get_log_dir, app_handle());
  t.sync("get_lerobot_halvex_dir", &LogFileController::get_lerobot_halvex_dir);
  t.sync("write_frontend_log", &LogFileController::write_frontend_log, app_handle(), arg<std::string>("level"),
         arg<std::string>("message"));
  // An optional argument leaves the handling of a missing limit to the controller.
  t.sync("get_frontend_log_tail", &LogFileController::get_frontend_log_tail, app_handle(),
         arg<std::optional<std::uint64_t>>("maxLines"));
  t.sync("get_log_tail_all", &LogFileController::get_log_tail_all, app_handle(),
         arg<std::optional<std::uint64_t>>("maxLines"), arg<std::optional<std::uint64_t>>("maxLinesPerFile"));
  t.sync("clear_log_dir", &LogFileController::clear_log_dir, app_handle());
}

}  // namespace studio
