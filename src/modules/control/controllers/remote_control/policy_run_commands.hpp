#pragma once
namespace studio {
class CommandTable;
// Policy rollout and inference commands, then the read of the session that holds a robot, in
// table order.
void register_policy_run_commands(CommandTable& table);
}  // namespace studio
