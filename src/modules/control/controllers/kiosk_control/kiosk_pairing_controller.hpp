/*
 * Declares two pairing queries with the same signature, both working on the shared
 * KioskPairingState, and the function that registers them as commands.
 */
#pragma once
#include <expected>
#include <string>

#include "modules/control/services/kiosk_control/pairing_service.hpp"

namespace studio {

class CommandTable;

namespace KioskPairingController {
std::expected<KioskCloudPairingInfo, std::string> get_kiosk_cloud_pairing_info(KioskPairingState& state);
std::expected<KioskCloudPairingInfo, std::string> get_kiosk_cloud_pairing_status(KioskPairingState& state);
}  // namespace KioskPairingController

void register_kiosk_pairing_commands(CommandTable& table);

}  // namespace studio
