#pragma once
// Whether a robot host runs: one started by this program (an entry in the host map) or one
// started outside it (found by its command line).
#include "modules/control/services/kiosk_control/kiosk_state.hpp"

namespace studio::KioskHostService {

// True when the map holds any entry; otherwise the answer of the external-process check,
// which runs after the map's lock is released.
bool is_any_kiosk_host_active(KioskHostProcess& state);

// Runs `pgrep -f tandrell-host` (its output goes to our own standard output) and waits for
// it: true exactly when it exits with status 0.
bool has_external_kiosk_host_process();

}  // namespace studio::KioskHostService
