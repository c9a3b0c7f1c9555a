#pragma once
namespace studio {
class CommandTable;
// The robot-template and owned-robot commands, in table order.
void register_robot_module_commands(CommandTable& table);
}  // namespace studio
