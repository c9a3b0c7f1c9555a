/*
 * Binds command names to functions in a CommandTable. After each function come the sources of its
 * parameters, in the order the function takes them: named request arguments, the app handle or the
 * shared database. Commands on settings and calibration files pass through the controllers, while
 * calibration runs, their stop and the port probe are bound straight to CalibrationService.
 */
#include "modules/control/controllers/configuration/configuration_commands.hpp"

#include "core/command_table.hpp"
#include "database/database_param.hpp"
#include "modules/control/controllers/configuration/calibration_controller.hpp"
#include "modules/control/controllers/configuration/configuration_controller.hpp"
#include "modules/control/services/configuration/calibration_programs.hpp"
#include "modules/control/services/configuration/calibration_stops.hpp"
#include "modules/control/services/configuration/serial_port_probe.hpp"

namespace studio {

// The strings are what callers send, so renaming a command or an argument such as "robotType" here
// breaks every caller that still uses the old one.
void register_configuration_commands(CommandTable& t) {
  t.sync("read_config", &ConfigurationController::read_config, arg<std::string>("nickname"));
  // The argument type carries the LaterKeyWins wrapper because the controller's parameter does;
  // the two must change together.
  t.sync("write_config", &ConfigurationController::write_config, arg<std::string>("nickname"),
         arg<LaterKeyWins<Config>>("config"));
  t.sync("read_remote_config", &ConfigurationController::read_remote_config, arg<std::string>("nickname"));
  t.sync("write_remote_config", &ConfigurationController::write_remote_config, arg<std::string>("nickname"),
         arg<LaterKeyWins<RemoteConfig>>("config"));
  t.sync("read_calibration", &CalibrationController::read_calibration, arg<std::string>("robotType"),
         arg<std::string>("nickname"));
  t.sync("write_calibration", &CalibrationController::write_calibration, arg<std::string>("robotType"),
         arg<std::string>("nickname"), arg<LaterKeyWins<Calibration>>("calibration"));
  t.sync("get_calibration_modified_at", &CalibrationController::get_calibration_modified_at,
         arg<std::string>("robotType"), arg<std::string>("nickname"));
  // Registered async, unlike the file commands above, and given the database beside the app
  // handle.
  t.async("remote_auto_calibrate", &CalibrationService::remote_auto_calibrate, app_handle(),
          arg<RemoteCalibrationConfig>("config"), shared_database());
  // The config argument is still decoded although the controller ignores it, so a malformed
  // request is refused before the handler runs.
  t.sync("desktop_get_teleop_calibration_status", &CalibrationController::desktop_get_teleop_calibration_status,
         arg<DesktopTeleopCalibrationStatusConfig>("config"));
  t.async("desktop_list_serial_ports", &CalibrationService::desktop_list_serial_ports, app_handle());
  t.async("desktop_auto_calibrate_teleoperator", &CalibrationService::desktop_auto_calibrate_teleoperator, app_handle(),
          arg<DesktopTeleopCalibrationConfig>("config"), shared_database());
  t.async("stop_calibration", &CalibrationService::stop_calibration, app_handle(), arg<std::string>("nickname"));
  t.sync("is_teleoperator_calibration_running", &CalibrationService::is_teleoperator_calibration_running,
         app_handle(), arg<std::string>("nickname"));
}

}  // namespace studio
