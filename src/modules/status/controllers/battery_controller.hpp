/*
 * Declares the battery command's handler and the function that enters it in a command table.
 */
#pragma once
#include <expected>
#include <string>

#include "modules/status/services/battery/battery_data.hpp"

namespace studio {

class Application;
class CommandTable;

namespace BatteryController {
std::expected<BatteryData, std::string> get_battery_data(Application& app);
}

void register_battery_commands(CommandTable& table);

}  // namespace studio
