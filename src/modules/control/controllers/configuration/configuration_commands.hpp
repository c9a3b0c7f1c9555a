#pragma once

namespace studio {

class CommandTable;

// Robot configuration and calibration: the settings files, the calibration files, the
// calibration programs and the serial-port probe.
void register_configuration_commands(CommandTable& table);

}  // namespace studio
