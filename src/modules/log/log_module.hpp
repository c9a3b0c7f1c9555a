#pragma once
namespace studio {
class CommandTable;
// The command-log commands, in table order.
void register_log_module_commands(CommandTable& table);
// The file-log commands (the frontend's log, log tails, the mode), in table order.
void register_log_file_commands(CommandTable& table);
}  // namespace studio
