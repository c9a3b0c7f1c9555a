#pragma once
// Runs the battery program once under a time limit, draining both of its output pipes while it
// runs so a program that writes a lot cannot block on a full pipe and run into the limit.
#include <chrono>
#include <expected>
#include <filesystem>
#include <string>

namespace studio {

struct BatteryProgramRun {
  bool timed_out = false;  // killed and reaped at the limit; the outputs are then empty
  bool success = false;    // exited with status 0
  std::string out;
  std::string err;
};

// Starts `program` directly (no shell, no arguments) in `working_dir`, inheriting the
// environment and standard input. The error texts are the battery service's own.
std::expected<BatteryProgramRun, std::string> run_battery_program(const std::filesystem::path& program,
                                                                  const std::filesystem::path& working_dir,
                                                                  std::chrono::milliseconds time_limit);

}  // namespace studio
