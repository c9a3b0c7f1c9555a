/*
 * Offers the cloud pairing state under two commands that share one resolver and one
 * KioskPairingState. They differ in a single flag, and errors pass through unchanged.
 */
#include "modules/control/controllers/kiosk_control/kiosk_pairing_controller.hpp"

#include "core/command_table.hpp"

namespace studio {

// Passes true, the same flag as the refresh made before a host start.
std::expected<KioskCloudPairingInfo, std::string> KioskPairingController::get_kiosk_cloud_pairing_info(
    KioskPairingState& state) {
  return KioskPairingService::resolve_kiosk_cloud_pairing_info(state, true);
}

// Passes false; apart from that flag, the call and the result type equal those of
// get_kiosk_cloud_pairing_info.
std::expected<KioskCloudPairingInfo, std::string> KioskPairingController::get_kiosk_cloud_pairing_status(
    KioskPairingState& state) {
  return KioskPairingService::resolve_kiosk_cloud_pairing_info(state, false);
}

void register_kiosk_pairing_commands(CommandTable& t) {
  t.sync("get_kiosk_cloud_pairing_info", &KioskPairingController::get_kiosk_cloud_pairing_info,
         state<KioskPairingState>());
  t.sync("get_kiosk_cloud_pairing_status", &KioskPairingController::get_kiosk_cloud_pairing_status,
         state<KioskPairingState>());
}

}  // namespace studio
