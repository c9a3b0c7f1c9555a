/*
 * Creates the shared state objects of the kiosk services; the two process registries keep their
 * default timings, while the pairing state also gets its model name and nickname.
 */
#include "modules/control/services/kiosk_control/kiosk_state.hpp"

namespace studio {

std::shared_ptr<KioskHostProcess> KioskHostService::init_kiosk_host() { return std::make_shared<KioskHostProcess>(); }

std::shared_ptr<KioskManualDriveProcess> KioskManualDriveService::init_kiosk_manual_drive() {
  return std::make_shared<KioskManualDriveProcess>();
}

std::shared_ptr<KioskPairingState> KioskPairingService::init_kiosk_pairing_state() {
  auto state = std::make_shared<KioskPairingState>();
  state->runtime = {"tandrell", "tandrell"};
  return state;
}

}  // namespace studio
