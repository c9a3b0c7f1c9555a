#pragma once
// Manual driving from the kiosk pages: the library's bridge program run through uv, fed the
// held keys as JSON datagrams on loopback UDP, watched by a monitor and stopped by its group.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "modules/control/services/kiosk_control/kiosk_state.hpp"

namespace studio {

class Application;

namespace KioskManualDriveService {

std::expected<std::string, std::string> normalize_nickname(std::string_view nickname);
std::vector<std::string> sanitize_pressed_keys(const std::vector<std::string>& keys);
// `preferred` when it can be bound on loopback, else a port the system assigns.
std::expected<std::uint16_t, std::string> find_available_udp_port(std::uint16_t preferred = 5561);
std::vector<std::string> build_command_args(const std::string& nickname, std::uint16_t port);
std::expected<std::filesystem::path, std::string> manual_drive_log_path();
// The packet: {"nickname":…,"pressed_keys":[…],"sent_at_ms":…}, compact.
std::string encode_control_packet(const std::string& nickname, const std::vector<std::string>& keys,
                                  std::uint64_t sent_at_ms);
std::expected<void, std::string> send_control_packet(const std::string& nickname,
                                                     const std::vector<std::string>& keys, std::uint16_t port);

std::expected<std::string, std::string> start_kiosk_manual_drive(Application& app, KioskManualDriveProcess& state,
                                                                 const std::string& nickname);
// A set made at `sent_at_ms` that arrives late is sent as no key (stale_keys.hpp). Held keys
// are a lease: a set not renewed within a second is followed by the empty set (key_lease.hpp).
std::expected<void, std::string> set_kiosk_manual_drive_keys(KioskManualDriveProcess& state,
                                                             const std::string& nickname,
                                                             const std::vector<std::string>& keys,
                                                             std::optional<std::uint64_t> sent_at_ms = std::nullopt);
// Returns once the bridge's whole group is gone and reaped and its entry removed.
std::expected<std::string, std::string> stop_kiosk_manual_drive(KioskManualDriveProcess& state,
                                                                const std::string& nickname);

// Stops every bridge as the stop command does, whatever nickname started it: the kiosk's arms
// are one robot, so Stop Robot and the torque release leave none driving. Returns once they
// are gone; `failed` is told the error of a stop that failed.
void stop_every_kiosk_manual_drive(KioskManualDriveProcess& state,
                                   const std::function<void(const std::string&)>& failed = {});

// Whether the nickname has a bridge running or starting, from the service's own record: for a
// page that was reloaded while it drove. A rejected nickname has none.
bool is_kiosk_manual_drive_active(KioskManualDriveProcess& state, const std::string& nickname);

// Sends every running bridge the empty key set, as a release of every key by the page would:
// for when the page that held them is gone. The bridges keep running. Returns how many were
// sent it; a bridge the datagram could not reach is named in `failures`.
std::size_t release_all_keys(KioskManualDriveProcess& state, std::vector<std::string>* failures = nullptr);

// The quit of the bridges: each sent the empty key set, then stopped as the stop command does;
// returns once they are gone.
void stop_manual_drives_at_quit(KioskManualDriveProcess& state);

}  // namespace KioskManualDriveService
}  // namespace studio
