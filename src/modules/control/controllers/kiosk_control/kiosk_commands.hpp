/*
 * Declares the handlers for the host, the torque release and the system settings, plus the
 * function that registers the kiosk commands. Handlers get their shared state by reference and own
 * none of it, so they can also be called directly with the application's objects, as the window's
 * Stop does with stop_kiosk_host.
 */
#pragma once
// The kiosk runtime's commands: host, manual drive, torque release and the system controller.
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "modules/control/services/kiosk_control/kiosk_state.hpp"
#include "modules/control/services/kiosk_control/kiosk_system_service.hpp"

namespace studio {

// Forward declarations are enough: these types appear below just as references or inside
// shared_ptr.
class Application;
class CommandTable;
class DatabaseManager;

namespace KioskHostController {

// The database is a shared_ptr that may be null; the handler answers that with an error instead of
// starting.
std::expected<std::string, std::string> start_kiosk_host(Application& app, KioskHostProcess& state,
                                                         KioskPairingState& pairing,
                                                         std::shared_ptr<DatabaseManager> database,
                                                         std::string nickname);
// Stop Robot: every manual-drive bridge first, whatever nickname started it, then the host.
std::expected<std::string, std::string> stop_kiosk_host(Application& app, KioskHostProcess& state,
                                                        KioskManualDriveProcess& manual_drive,
                                                        std::shared_ptr<DatabaseManager> database,
                                                        std::string nickname);
// Answers a plain bool, so a caller cannot tell a failed look-up from an inactive host.
bool is_kiosk_host_active(KioskHostProcess& state, std::string nickname);

std::expected<std::string, std::string> untorque_kiosk_robot_arms(Application& app, KioskHostProcess& host,
                                                                  KioskManualDriveProcess& manual_drive,
                                                                  std::shared_ptr<DatabaseManager> database,
                                                                  std::string nickname);

SystemInfo get_system_info(BatteryReader& battery);
std::string get_pi_username();
// nullopt for the username is allowed and goes through to the service.
std::expected<std::string, std::string> set_pi_password(std::optional<std::string> username, std::string password);
bool get_ssh_password_changed_status();
std::expected<void, std::string> set_ssh_password_changed_status(bool changed);

}  // namespace KioskHostController

// Called with the table to fill; the references in it must match the signatures above.
void register_kiosk_commands(CommandTable& table);

}  // namespace studio
