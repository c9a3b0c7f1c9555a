#pragma once
// The robot's host program run from the library's virtual environment: at most one per
// nickname, its output relayed to the kiosk pages, one command-log row per start, watched by
// a monitor, and stopped gracefully or by force. Hosts this program did not start (stray
// ones) count as running and are targets of a stop.
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "modules/control/services/kiosk_control/kiosk_host_activity.hpp"
#include "modules/control/services/kiosk_control/kiosk_state.hpp"

namespace studio {

class Application;
class Connection;

namespace KioskHostService {

inline constexpr const char* kLogEvent = "kiosk-host-log";

// Prints the text on standard output, then emits it as "kiosk-host-log".
void debug_emit(Application& app, std::string_view text);

// The host's environment: the program's own with the virtual environment, import path and
// credentials path set; or the first path lookup's error.
std::expected<std::map<std::string, std::string>, std::string> build_envs();

std::expected<std::string, std::string> start_kiosk_host(Application& app, KioskHostProcess& state,
                                                         std::shared_ptr<Connection> db, const std::string& nickname);

// Returns once the host's whole tree is gone (or the stop failed). The registry is not locked
// meanwhile; a start or a second stop of the nickname waits for the end. `emit_events` false
// (torque release) sends no event and counts "nothing found" as a success.
std::expected<std::string, std::string> stop_kiosk_host_internal(Application& app, std::shared_ptr<Connection> db,
                                                                 KioskHostProcess& state, const std::string& nickname,
                                                                 bool emit_events);

// The quit of the hosts this program started: each stopped as the stop command stops it, side
// by side with the other sessions' stops. No stray host is searched for here: one left by a
// program that was killed outright is found by the next program's stop.
void stop_kiosk_hosts_at_quit(Application& app, std::shared_ptr<Connection> db, KioskHostProcess& state);
bool is_kiosk_host_active(KioskHostProcess& state, const std::string& nickname);

}  // namespace KioskHostService
}  // namespace studio
