/*
 * Fills the caller's command table by handing it to one registration function after another, in a
 * fixed sequence and with no result to check.
 */
#include "main/command_registry.hpp"

#include "core/command_table.hpp"
#include "modules/ai_model/controllers/ai_model_controller.hpp"
#include "modules/control/controllers/configuration/configuration_commands.hpp"
#include "modules/control/controllers/kiosk_control/kiosk_commands.hpp"
#include "modules/control/controllers/kiosk_control/kiosk_pairing_controller.hpp"
#include "modules/control/controllers/remote_control/policy_run_commands.hpp"
#include "modules/control/controllers/remote_control/remote_control_commands.hpp"
#include "modules/dataset_sync/controllers/upload_controller.hpp"
#include "modules/log/log_module.hpp"
#include "modules/robot/robot_module.hpp"
#include "modules/settings/controllers/access_point/access_point_controller.hpp"
#include "modules/settings/controllers/wifi/wifi_controller.hpp"
#include "modules/settings/settings_module.hpp"
#include "modules/setup/setup_module.hpp"
#include "modules/status/controllers/battery_controller.hpp"

namespace studio {

// Modules in the order of the command table.
void register_all_commands(CommandTable& table) {
  // A new group of commands needs its header included above and its call placed here, where its
  // commands belong in the table; without the call, this function leaves them out.
  register_log_module_commands(table);
  register_robot_module_commands(table);
  register_configuration_commands(table);
  register_remote_control_commands(table);
  register_policy_run_commands(table);
  // Separate from register_log_module_commands above: the robot, configuration, remote control and
  // policy run commands come between the two, so joining them would change the sequence.
  register_log_file_commands(table);
  register_setup_commands(table);
  register_kiosk_update_commands(table);
  register_kiosk_commands(table);
  register_kiosk_pairing_commands(table);
  register_wifi_commands(table);
  register_access_point_commands(table);
  register_settings_commands(table);
  register_battery_commands(table);
  register_update_debug_commands(table);
  register_ai_model_commands(table);
  register_dataset_sync_commands(table);
}

}  // namespace studio
