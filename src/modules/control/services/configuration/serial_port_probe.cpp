#include "modules/control/services/configuration/serial_port_probe.hpp"

#include "modules/control/services/configuration/robot_file.hpp"

namespace studio::CalibrationService {

std::vector<std::string> desktop_list_serial_ports_command_args() {
  return {"run", "--no-sync", "python", "-c", std::string(kSerialPortProbeProgram)};
}

std::expected<std::vector<DesktopSerialPortInfo>, std::string> parse_serial_port_list(std::string_view stdout_text) {
  auto list = RobotFile::parse<std::vector<DesktopSerialPortInfo>>(stdout_text);
  if (!list) return std::unexpected("Failed to read serial port list: " + list.error());
  return list;
}

}  // namespace studio::CalibrationService
