#include "main/command_registry.hpp"

#include "main/command_table.hpp"
#include "main/log_commands.hpp"
#include "modules/robot/controllers/discovery_controller.hpp"
#include "modules/status/controllers/battery_controller.hpp"

namespace studio {

void register_all_commands(CommandTable& table) {
  register_discovery_commands(table);
  register_log_commands(table);
  register_battery_commands(table);
}

}  // namespace studio
