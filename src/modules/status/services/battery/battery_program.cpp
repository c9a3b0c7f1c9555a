#include "modules/status/services/battery/battery_program.hpp"

#include "services/process/program_runner.hpp"

namespace studio {

std::expected<BatteryProgramRun, std::string> run_battery_program(const std::filesystem::path& program,
                                                                  const std::filesystem::path& working_dir,
                                                                  std::chrono::milliseconds time_limit) {
  RunOptions options;
  // A bare name means the file in the working directory, never a PATH search.
  options.spawn.argv = {program.has_parent_path() ? program.string() : "./" + program.string()};
  options.spawn.cwd = working_dir;
  options.spawn.stdin_mode = StdioMode::Inherit;
  options.timeout = time_limit;
  // The limit is on the program, not on a helper it left behind holding the pipes.
  options.stop_at_exit = true;
  auto output = ProgramRunner::run(std::move(options));
  if (!output) return std::unexpected("Failed to execute tandrell-battery: " + output.error());

  BatteryProgramRun run;
  if (output->timed_out) {
    run.timed_out = true;
    return run;
  }
  run.success = output->status.success();
  run.out = std::move(output->stdout_text);
  run.err = std::move(output->stderr_text);
  return run;
}

}  // namespace studio
