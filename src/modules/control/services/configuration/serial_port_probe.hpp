#pragma once
// The serial-port probe: a fixed Python program run in the library's virtual environment that
// pings the motors on every serial port and prints one JSON list.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "modules/control/services/configuration/calibration_types.hpp"

namespace studio {

class Application;

namespace CalibrationService {

extern const std::string_view kSerialPortProbeProgram;

std::vector<std::string> desktop_list_serial_ports_command_args();
// The probe's whole standard output as its port list, or "Failed to read serial port list: ...".
std::expected<std::vector<DesktopSerialPortInfo>, std::string> parse_serial_port_list(std::string_view stdout_text);
std::expected<std::vector<DesktopSerialPortInfo>, std::string> desktop_list_serial_ports(Application& app);

}  // namespace CalibrationService
}  // namespace studio
