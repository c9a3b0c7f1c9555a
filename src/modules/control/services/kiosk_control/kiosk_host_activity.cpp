#include "modules/control/services/kiosk_control/kiosk_host_activity.hpp"

#include <mutex>

#include "services/process/program_runner.hpp"

namespace studio {

bool KioskHostService::is_any_kiosk_host_active(KioskHostProcess& state) {
  {
    std::lock_guard lock(state.mutex);
    if (!state.entries.empty()) return true;
  }
  return has_external_kiosk_host_process();
}

bool KioskHostService::has_external_kiosk_host_process() {
  RunOptions options;
  options.spawn.argv = {"pgrep", "-f", "tandrell-host"};
  options.spawn.stdin_mode = StdioMode::Inherit;
  options.spawn.stdout_mode = StdioMode::Inherit;
  options.spawn.stderr_mode = StdioMode::Inherit;
  auto output = ProgramRunner::run(std::move(options));
  return output && output->status.success();
}

}  // namespace studio
