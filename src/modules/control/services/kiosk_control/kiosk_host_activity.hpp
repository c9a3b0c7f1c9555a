#pragma once
// Whether a robot host runs: one started by this program (an entry in the host map) or one
// started outside it (a stray host, found by its command line).
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "modules/control/services/kiosk_control/kiosk_state.hpp"

namespace studio::KioskHostService {

inline constexpr std::string_view kHostProgram = "tandrell-host";

// A process seen by the stray-host search, as it was when seen; a pid that names another
// process by the time it is signalled is left alone.
struct ExternalHost {
  std::uint32_t pid = 0;
  std::string start_time;  // field 22 of /proc/<pid>/stat
};

// Whether a command line (NUL-separated, as /proc/<pid>/cmdline holds it) runs the host
// program itself: the program, or an interpreter (sh, bash, dash, python…) given its path as
// the script. A line that only mentions the name among its arguments is not a host.
bool runs_host_program(std::string_view cmdline);

// What `pgrep -u <uid> -f tandrell-host` found that is a host: this user's processes that run
// the host program, never this program. Fails with "Failed to run pgrep: {error}".
std::expected<std::vector<ExternalHost>, std::string> find_external_kiosk_hosts();

// Whether the process is still the one the search found.
bool still_same_host(const ExternalHost& host);

// True when the map holds any entry (or a start is under way); otherwise the stray-host
// search, whose answer is reused for `host_timings.external_check_cache`.
bool is_any_kiosk_host_active(KioskHostProcess& state);

// The stray-host search, not cached: true when it found a host.
bool has_external_kiosk_host_process();

}  // namespace studio::KioskHostService
