#pragma once
namespace studio {
class CommandTable;
// The command-log commands, in table order.
void register_log_module_commands(CommandTable& table);
}  // namespace studio
