/*
 * Starts, stops and queries the kiosk's robot host, and binds the kiosk command names to their
 * handlers. The handlers here add what the services leave to the caller: a pairing refresh ahead
 * of a host start, a check that a database exists, and the end of manual driving ahead of a host
 * stop. Process registries, pairing state and the battery reader come from the application as
 * shared state, so commands act on the same objects. Manual drive, calibration and torque queries
 * are bound directly to their services.
 */
#include "modules/control/controllers/kiosk_control/kiosk_commands.hpp"

#include <iostream>

#include "core/application.hpp"
#include "core/command_table.hpp"
#include "core/runtime.hpp"
#include "database/database_manager.hpp"
#include "modules/control/services/configuration/calibration_programs.hpp"
#include "modules/control/services/kiosk_control/kiosk_host_service.hpp"
#include "modules/control/services/kiosk_control/kiosk_manual_drive_service.hpp"
#include "modules/control/services/kiosk_control/kiosk_torque_service.hpp"
#include "modules/control/services/kiosk_control/pairing_service.hpp"
#include "services/process/comeback_notice.hpp"

namespace studio {
namespace {

// A claim completed while nobody looked must be in the credentials file before the host
// reads it; nothing here stops the start.
void refresh_pairing_before_host_start(Application& app, KioskPairingState& pairing) {
  // pairing is captured by reference; the get() below holds this function until the task is done,
  // so the reference stays valid and the host start cannot overtake the refresh.
  auto refresh = app.runtime().spawn_blocking([&pairing] {
    auto should = KioskPairingService::should_refresh_cloud_pairing_before_host_start();
    // An error while deciding counts as no refresh, the same as a plain false.
    if (!should || !*should) return;
    // A failed refresh is logged and dropped, leaving the host to start with the credentials
    // already there.
    if (auto info = KioskPairingService::resolve_kiosk_cloud_pairing_info(pairing, true); !info)
      std::cerr << "Failed to refresh cloud pairing state before host start: " << info.error() << std::endl;
  });
  try {
    // Rethrows whatever escaped the task; without the catch below, that exception would abort the
    // host start.
    refresh.get();
  } catch (const std::exception& e) {
    std::cerr << "Failed to run cloud pairing refresh task before host start: " << e.what() << std::endl;
  }
}

}  // namespace

// The refresh comes first and its outcome is not looked at; the database is what can refuse the
// start here. Everything else, including the returned text, is up to KioskHostService.
std::expected<std::string, std::string> KioskHostController::start_kiosk_host(Application& app, KioskHostProcess& state,
                                                                            KioskPairingState& pairing,
                                                                            std::shared_ptr<DatabaseManager> database,
                                                                            std::string nickname) {
  refresh_pairing_before_host_start(app, pairing);
  // The pointer may be null, as the command is registered with maybe_state; require_database turns
  // that into an error the caller can show.
  auto db = require_database(database);
  if (!db) return std::unexpected(db.error());
  return KioskHostService::start_kiosk_host(app, state, *db, nickname);
}

// Bridges are stopped before the host is, and for all nicknames, although the host stop itself is
// for the given nickname. Also called when a window's Stop is pressed with its page away, so a
// change of order here reaches that path too.
std::expected<std::string, std::string> KioskHostController::stop_kiosk_host(Application& app, KioskHostProcess& state,
                                                                           KioskManualDriveProcess& manual_drive,
                                                                           std::shared_ptr<DatabaseManager> database,
                                                                           std::string nickname) {
  auto db = require_database(database);
  if (!db) return std::unexpected(db.error());
  // Stop Robot leaves nothing driving the arms: a bridge of any nickname goes with the host.
  KioskManualDriveService::stop_every_kiosk_manual_drive(manual_drive);
  return KioskHostService::stop_kiosk_host_internal(app, *db, state, nickname, true);
}

bool KioskHostController::is_kiosk_host_active(KioskHostProcess& state, std::string nickname) {
  return KioskHostService::is_kiosk_host_active(state, nickname);
}

// Gets both process registries besides the database, since the service works with the host and the
// manual drive when it releases the arms. The nickname is passed on as given.
std::expected<std::string, std::string> KioskHostController::untorque_kiosk_robot_arms(
    Application& app, KioskHostProcess& host, KioskManualDriveProcess& manual_drive,
    std::shared_ptr<DatabaseManager> database, std::string nickname) {
  auto db = require_database(database);
  if (!db) return std::unexpected(db.error());
  return KioskTorqueService::untorque_kiosk_robot_arms(app, host, manual_drive, *db, nickname);
}

SystemInfo KioskHostController::get_system_info(BatteryReader& battery) {
  return KioskSystemService::get_system_info(battery);
}
std::string KioskHostController::get_pi_username() { return KioskSystemService::get_pi_username(); }
// An absent username is passed on as nullopt; which account that means is the service's choice,
// not made here.
std::expected<std::string, std::string> KioskHostController::set_pi_password(std::optional<std::string> username,
                                                                           std::string password) {
  return KioskSystemService::set_pi_password(username, password);
}
bool KioskHostController::get_ssh_password_changed_status() {
  return KioskSystemService::get_ssh_password_changed_status();
}
// Can fail, unlike the matching getter, which returns a bare bool and so has no way to report an
// error.
std::expected<void, std::string> KioskHostController::set_ssh_password_changed_status(bool changed) {
  return KioskSystemService::set_ssh_password_changed_status(changed);
}

// Each entry names a command, its handler and the sources of the handler's parameters in their
// order. A parameter added to a handler needs its source added at the same position here.
void register_kiosk_commands(CommandTable& t) {
  // maybe_state lets the command reach its handler without a database; the handler then answers
  // with its own error.
  t.async("start_kiosk_host", &KioskHostController::start_kiosk_host, app_handle(), state<KioskHostProcess>(),
          state<KioskPairingState>(), maybe_state<DatabaseManager>(), arg<std::string>("nickname"));
  // Off the main loop: both may look for stray hosts (a run of pgrep), and a stop waits for the
  // host's end; the window must answer a Stop meanwhile.
  t.async_blocking("stop_kiosk_host", &KioskHostController::stop_kiosk_host, app_handle(), state<KioskHostProcess>(),
                   state<KioskManualDriveProcess>(), maybe_state<DatabaseManager>(), arg<std::string>("nickname"));
  t.async_blocking("is_kiosk_host_active", &KioskHostController::is_kiosk_host_active, state<KioskHostProcess>(),
                   arg<std::string>("nickname"));
  // Asks about activity objects rather than the host registry, so a calibration or torque release
  // is reported apart from a running host.
  t.sync("is_kiosk_calibration_running", &CalibrationService::is_kiosk_calibration_running,
         obtained_state<CalibrationService::KioskCalibrationActivity>());
  t.sync("is_kiosk_torque_release_running", &KioskTorqueService::is_kiosk_torque_release_running,
         obtained_state<KioskTorqueReleaseActivity>());
  t.async("start_kiosk_manual_drive", &KioskManualDriveService::start_kiosk_manual_drive, app_handle(),
          state<KioskManualDriveProcess>(), arg<std::string>("nickname"));
  t.sync("is_kiosk_manual_drive_active", &KioskManualDriveService::is_kiosk_manual_drive_active,
         state<KioskManualDriveProcess>(), arg<std::string>("nickname"));
  // The send time is optional, so a caller may leave sentAtMs out and the service must accept a
  // key set without one. The keys arrive as a list, which may hold several at once.
  t.sync("set_kiosk_manual_drive_keys", &KioskManualDriveService::set_kiosk_manual_drive_keys,
         state<KioskManualDriveProcess>(), arg<std::string>("nickname"), arg<std::vector<std::string>>("keys"),
         arg<std::optional<std::uint64_t>>("sentAtMs"));
  t.sync("stop_kiosk_manual_drive", &KioskManualDriveService::stop_kiosk_manual_drive,
         state<KioskManualDriveProcess>(), arg<std::string>("nickname"));
  // Takes the host and manual-drive registries in the handler's order: host first, then manual
  // drive. They are different types, so a swap would not fit the handler's signature.
  t.async("untorque_kiosk_robot_arms", &KioskHostController::untorque_kiosk_robot_arms, app_handle(),
          state<KioskHostProcess>(), state<KioskManualDriveProcess>(), maybe_state<DatabaseManager>(),
          arg<std::string>("nickname"));
  t.sync("get_system_info", &KioskHostController::get_system_info, obtained_state<BatteryReader>());
  t.sync("get_pi_username", &KioskHostController::get_pi_username);
  // The username may be missing, the password may not: one is declared optional, the other a plain
  // string.
  t.sync("set_pi_password", &KioskHostController::set_pi_password, arg<std::optional<std::string>>("username"),
         arg<std::string>("password"));
  t.sync("get_ssh_password_changed_status", &KioskHostController::get_ssh_password_changed_status);
  t.sync("set_ssh_password_changed_status", &KioskHostController::set_ssh_password_changed_status,
         arg<bool>("changed"));
  // Bound to a free function with no arguments, the one entry here outside the controller and
  // service namespaces.
  t.sync("take_kiosk_comeback_notice", &take_comeback_notice);
}

}  // namespace studio
