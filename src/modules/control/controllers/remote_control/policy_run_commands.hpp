#pragma once
namespace studio {
class CommandTable;
// Policy rollout and inference commands, in table order.
void register_policy_run_commands(CommandTable& table);
}  // namespace studio
