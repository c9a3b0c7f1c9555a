#pragma once

namespace studio {

class CommandTable;

// Environment settings and the studio sign-in, in the order of the command table.
void register_settings_commands(CommandTable& table);

}  // namespace studio
