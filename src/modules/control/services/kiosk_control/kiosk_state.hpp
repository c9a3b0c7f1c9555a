#pragma once
// Kiosk runtime state registered at start-up in both modes.
#include <memory>
#include <mutex>

#include "services/process/managed_process.hpp"

namespace studio {

// The robot-side host process, at most one entry (keyed by nickname).
struct KioskHostProcess : ProcessMap {};
struct KioskManualDriveProcess : ProcessMap {};

struct KioskPairingState {
  std::mutex mutex;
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
