#include "modules/status/controllers/battery_controller.hpp"

#include "core/command_table.hpp"
#include "modules/status/services/battery/battery_service.hpp"

namespace studio {

std::expected<BatteryData, std::string> BatteryController::get_battery_data() {
  return BatteryService::get_battery_data();
}

void register_battery_commands(CommandTable& t) { t.sync("get_battery_data", &BatteryController::get_battery_data); }

}  // namespace studio
