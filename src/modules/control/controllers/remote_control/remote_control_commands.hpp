#pragma once
namespace studio {
class CommandTable;
// Teleoperation, recording and replay commands, in table order.
void register_remote_control_commands(CommandTable& table);
}  // namespace studio
