#pragma once

namespace studio {

class CommandTable;

// Every module's commands, one registration function per module.
void register_all_commands(CommandTable& table);

}  // namespace studio
