/*
 * Fills the command table with the settings commands, binding each name to a controller function.
 * The studio sign-in is registered as async, the environment getters and savers as sync. The
 * sign-in and the two savers also declare the type and name of the one argument they take.
 */
#include "modules/settings/settings_module.hpp"

#include "core/command_table.hpp"
#include "modules/settings/controllers/desktop_auth_controller.hpp"
#include "modules/settings/controllers/environment_settings_controller.hpp"

namespace studio {

void register_settings_commands(CommandTable& t) {
  t.async("desktop_login_via_studio", &DesktopAuthController::desktop_login_via_studio,
          arg<DesktopStudioLoginRequest>("request"));
  t.sync("get_desktop_environment_settings", &EnvironmentSettingsController::get_desktop_environment_settings);
  // The savers name their argument "settings", the sign-in above names it "request"; a caller has
  // to use the matching name.
  t.sync("save_desktop_environment_settings", &EnvironmentSettingsController::save_desktop_environment_settings,
         arg<SaveDesktopEnvironmentSettingsRequest>("settings"));
  t.sync("get_kiosk_environment_settings", &EnvironmentSettingsController::get_kiosk_environment_settings);
  t.sync("save_kiosk_environment_settings", &EnvironmentSettingsController::save_kiosk_environment_settings,
         arg<SaveKioskEnvironmentSettingsRequest>("settings"));
}

}  // namespace studio
