#pragma once
// Kiosk runtime state registered at start-up in both modes.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "modules/control/services/session/key_lease.hpp"
#include "modules/control/services/session/robot_operations.hpp"
#include "modules/control/services/session/session_registry.hpp"
#include "services/process/managed_process.hpp"

namespace studio {

// The waits of the host's life cycle; tests shorten them.
struct KioskHostTimings {
  std::chrono::milliseconds graceful_wait{2000};   // after TERM, before the forced stop
  std::chrono::milliseconds forced_deadline{3000};  // after KILL, until the stop counts as failed
  std::chrono::milliseconds stray_wait{1000};       // between TERM and KILL of stray hosts
  std::chrono::milliseconds poll{100};
  // How long the responder trusts one answer of the stray-host search while no host is
  // registered: probes come in floods, a process per probe would follow them.
  std::chrono::milliseconds external_check_cache{1000};
};

// The robot-side host processes, at most one entry per nickname; a kind of supervised session
// with a synchronous stop of its own.
struct KioskHostProcess : SessionRegistry {
  KioskHostTimings host_timings;

  // The responder's cached answer of the stray-host search.
  std::mutex external_cache_mutex;
  std::optional<std::pair<std::chrono::steady_clock::time_point, bool>> external_cache;
};

struct KioskManualDriveTimings {
  std::chrono::milliseconds start_check{250};
  MonitorTiming monitor{std::chrono::milliseconds(1000), std::chrono::milliseconds(1000)};
  // After TERM to the bridge's tree, before KILL.
  std::chrono::milliseconds kill_grace{1000};
};

// One running manual-drive bridge: the session and the port its keys go to.
struct ManualDriveEntry : SessionEntry {
  std::uint16_t port = 0;
};

struct KioskManualDriveProcess : SessionRegistry {
  KioskManualDriveTimings drive_timings;
  std::uint16_t preferred_port = 5561;
  // The keys a bridge is sent are a lease of the page that holds them.
  KeyLease key_lease;
};

struct KioskPairingRuntimeState {
  std::string robot_model_name;
  std::string default_nickname;
};

// `mutex` guards the runtime constants and is held only while they are copied. `sequence_mutex`
// is held for a whole pairing sequence: the commands and the refresh before a host start would
// otherwise interleave their loads and saves and could start two bootstrap sessions at once.
// `poisoned` marks a holder that ended by an exception; later sequences refuse to run.
struct KioskPairingState {
  std::mutex mutex;
  KioskPairingRuntimeState runtime;
  bool poisoned = false;
  std::mutex sequence_mutex;
};

namespace KioskHostService {
std::shared_ptr<KioskHostProcess> init_kiosk_host();
}
namespace KioskManualDriveService {
std::shared_ptr<KioskManualDriveProcess> init_kiosk_manual_drive();
}
namespace KioskPairingService {
std::shared_ptr<KioskPairingState> init_kiosk_pairing_state();
}

}  // namespace studio
