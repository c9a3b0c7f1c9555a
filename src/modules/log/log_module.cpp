#include "modules/log/log_module.hpp"

#include "database/database_manager.hpp"
#include "main/command_table.hpp"
#include "modules/log/controllers/command_log_controller.hpp"

namespace studio {

void register_log_module_commands(CommandTable& t) {
  t.async("get_command_log", &CommandLogController::get_command_log, maybe_state<DatabaseManager>(), arg<std::string>("id"));
  t.async("add_command_log", &CommandLogController::add_command_log, maybe_state<DatabaseManager>(),
          arg<command_log::Model>("commandLog"));
  t.async("update_command_log", &CommandLogController::update_command_log, maybe_state<DatabaseManager>(),
          arg<command_log::Model>("commandLog"));
  t.async("delete_command_log", &CommandLogController::delete_command_log, maybe_state<DatabaseManager>(),
          arg<std::string>("id"));
  t.async("delete_all_command_logs", &CommandLogController::delete_all_command_logs, maybe_state<DatabaseManager>());
  t.async("get_command_logs_paginated", &CommandLogController::get_command_logs_paginated,
          maybe_state<DatabaseManager>(), arg<CommandLogFilters>("filters"), arg<PaginationParameters>("pagination"));
}

}  // namespace studio
