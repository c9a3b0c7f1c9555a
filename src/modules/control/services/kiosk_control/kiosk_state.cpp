#include "modules/control/services/kiosk_control/kiosk_state.hpp"

namespace studio {

RobotOperations::Holds kiosk_arms_holds(SessionRegistry& registry, const std::string& nickname) {
  return [weak = std::weak_ptr(registry.shared_from_this()), nickname] {
    auto held = weak.lock();
    switch (held ? held->claim(nickname) : SessionRegistry::Claim::None) {
      case SessionRegistry::Claim::Active: return RobotHold::Running;
      case SessionRegistry::Claim::Ending: return RobotHold::Ending;
      case SessionRegistry::Claim::None: break;
    }
    return RobotHold::Released;
  };
}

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
