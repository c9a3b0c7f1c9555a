/*
 * Exposes the battery reading as the synchronous command get_battery_data, which passes straight
 * through to the battery service and returns its error text unchanged.
 */
#include "modules/status/controllers/battery_controller.hpp"

#include "core/command_table.hpp"
#include "modules/status/services/battery/battery_service.hpp"

namespace studio {

std::expected<BatteryData, std::string> BatteryController::get_battery_data(Application& app) {
  return BatteryService::get_battery_data(app);
}

void register_battery_commands(CommandTable& t) {
  t.sync("get_battery_data", &BatteryController::get_battery_data, app_handle());
}

}  // namespace studio
