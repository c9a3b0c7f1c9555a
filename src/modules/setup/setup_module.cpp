/*
 * Fills the command table with the setup, kiosk and update diagnostic commands. Each entry ties a
 * command name to a controller function and then lists where that function's arguments come from:
 * the application handle or a named value of the call. Nothing but registration happens here, so
 * no controller function runs until its command is called.
 */
#include "modules/setup/setup_module.hpp"

#include "core/command_table.hpp"
#include "modules/setup/controllers/kiosk_update_controller.hpp"
#include "modules/setup/controllers/setup_controller.hpp"

namespace studio {

void register_setup_commands(CommandTable& t) {
  t.async("setup_check", &SetupController::setup_check, app_handle());
  t.async("setup_run", &SetupController::setup_run, app_handle(), arg<std::optional<bool>>("force"));
  t.async("setup_reset", &SetupController::setup_reset, app_handle());
  t.sync("desktop_setup_start", &SetupController::desktop_setup_start, app_handle(), arg<std::string>("action"),
         arg<std::optional<bool>>("force"));
  t.sync("desktop_setup_progress", &SetupController::desktop_setup_progress, app_handle());
  t.async("setup_desktop_extras_check", &SetupController::setup_desktop_extras_check, app_handle());
  t.async("setup_desktop_extras_run", &SetupController::setup_desktop_extras_run, app_handle());
  t.async("check_lerobot_update", &SetupController::check_lerobot_update, app_handle());
  // Bound without any argument source, unlike its neighbours: a parameter added to this controller
  // function needs a matching source in this line.
  t.async("desktop_update_check", &SetupController::desktop_update_check);
}

void register_kiosk_update_commands(CommandTable& t) {
  t.sync("kiosk_setup_repair", &KioskUpdateController::kiosk_setup_repair, app_handle());
  t.sync("kiosk_setup_update", &KioskUpdateController::kiosk_setup_update, app_handle());
  t.async("kiosk_update_check", &KioskUpdateController::kiosk_update_check, app_handle());
  t.sync("kiosk_update_progress", &KioskUpdateController::kiosk_update_progress, app_handle());
}

void register_update_debug_commands(CommandTable& t) {
  t.async("debug_check_updates", &SetupController::debug_check_updates, app_handle());
}

}  // namespace studio
