#pragma once

namespace studio {

class CommandTable;

// The desktop setup and library/application update commands.
void register_setup_commands(CommandTable& table);
// The kiosk update, repair, progress and update check, registered after the desktop ones.
void register_kiosk_update_commands(CommandTable& table);
// The self-updater diagnostic, registered after the status commands.
void register_update_debug_commands(CommandTable& table);

}  // namespace studio
