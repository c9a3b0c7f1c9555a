#pragma once
// Kiosk runtime state registered at start-up in both modes.
#include <memory>
#include <mutex>
#include <string>

#include "services/process/managed_process.hpp"

namespace studio {

// The robot-side host process, at most one entry (keyed by nickname).
struct KioskHostProcess : ProcessMap {};
struct KioskManualDriveProcess : ProcessMap {};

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
