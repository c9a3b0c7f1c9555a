#include "modules/control/services/kiosk_control/kiosk_host_activity.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <mutex>

extern char** environ;

namespace studio {

bool KioskHostService::is_any_kiosk_host_active(KioskHostProcess& state) {
  {
    std::lock_guard lock(state.mutex);
    if (!state.entries.empty()) return true;
  }
  return has_external_kiosk_host_process();
}

bool KioskHostService::has_external_kiosk_host_process() {
  char program[] = "pgrep";
  char full[] = "-f";
  char pattern[] = "tandrell-host";
  char* argv[] = {program, full, pattern, nullptr};
  pid_t pid = 0;
  if (::posix_spawnp(&pid, program, nullptr, nullptr, argv, environ) != 0) return false;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace studio
