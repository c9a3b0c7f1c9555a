/*
 * Runs the Python serial-port probe and turns its printed list into typed port records. The uv
 * runtime is resolved first, since it supplies the program, working directory and environment; the
 * output is decoded next, and standard output is parsed only after a successful exit.
 */
#include "modules/control/services/configuration/serial_port_probe.hpp"

#include "modules/control/services/configuration/calibration_programs.hpp"
#include "modules/control/services/configuration/robot_file.hpp"
#include "modules/control/services/session/remote_command_runtime.hpp"
#include "services/process/program_runner.hpp"

namespace studio::CalibrationService {

std::vector<std::string> desktop_list_serial_ports_command_args() {
  // The program text is one argument after -c, so it needs no shell quoting. With --no-sync, uv
  // runs it without updating the environment first.
  return {"run", "--no-sync", "python", "-c", std::string(kSerialPortProbeProgram)};
}

std::expected<std::vector<DesktopSerialPortInfo>, std::string> parse_serial_port_list(std::string_view stdout_text) {
  auto list = RobotFile::parse<std::vector<DesktopSerialPortInfo>>(stdout_text);
  if (!list) return std::unexpected("Failed to read serial port list: " + list.error());
  return list;
}

std::expected<std::vector<DesktopSerialPortInfo>, std::string> desktop_list_serial_ports(Application& app) {
  auto runtime = resolve_uv_runtime(app);
  if (!runtime) return std::unexpected(runtime.error());

  RunOptions options;
  options.spawn.argv.push_back(runtime->uv_program);
  for (auto& a : desktop_list_serial_ports_command_args()) options.spawn.argv.push_back(std::move(a));
  options.spawn.cwd = runtime->working_dir;
  for (const auto& [name, value] : runtime->env) options.spawn.env.emplace_back(name, value);
  options.spawn.stdin_mode = StdioMode::Inherit;
  auto run = ProgramRunner::run(std::move(options));
  if (!run) return std::unexpected("Failed to list serial ports: " + run.error());

  // The texts are moved out of run here, so later steps must read them from output.
  CapturedOutput output{run->status.code, run->status.signal, std::move(run->stdout_text), std::move(run->stderr_text)};
  auto [out_text, err_text] = decode_output_text(output);
  // The error stream explains a failure best; standard output stands in when it is empty.
  if (!output.success()) return std::unexpected("Failed to list serial ports: " + (err_text.empty() ? out_text : err_text));
  return parse_serial_port_list(out_text);
}

}  // namespace studio::CalibrationService
