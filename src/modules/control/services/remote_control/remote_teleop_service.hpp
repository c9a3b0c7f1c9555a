#pragma once
// Teleoperation: the library's teleoperation program driven by the two leader arms on the
// desktop and the keyboard, whose held keys reach it through the session's key-state file.
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "modules/control/services/remote_control/remote_session_registry.hpp"
#include "modules/control/services/remote_control/remote_teleop_config.hpp"
#include "modules/control/services/remote_control/session_files.hpp"

namespace studio {

class Application;
class Connection;

namespace RemoteTeleopService {

std::expected<void, std::string> validate_config(const RemoteTeleopConfig& config);
// The fifteen arguments after the uv program; `key_state_file` is this session's file.
std::vector<std::string> build_command_args(const RemoteTeleopConfig& config, const std::filesystem::path& key_state_file);
std::string start_line(const RemoteTeleopConfig& config);
void emit_teleop_info(Application& app, std::string_view nickname, std::string_view message);

// "tandrell-keyboard-<sanitised nickname>": the name every key-state file of the nickname
// starts with.
std::string keyboard_state_stem(std::string_view nickname);
// A new key-state file of one session, holding "[]".
std::expected<std::filesystem::path, std::string> create_keyboard_state(SessionFiles::PrivateDirs& dirs,
                                                                       std::string_view nickname);
// Rewrites one key-state file with the keys as a compact JSON array.
std::expected<void, std::string> write_keyboard_state(const std::filesystem::path& path,
                                                      const std::vector<std::string>& keys);
// Writes the keys into the key-state files of the nickname's running teleoperation and
// recording; without either there is no file to write and nothing happens. A set made at
// `sent_at_ms` that arrives late counts as no key (stale_keys.hpp). Held keys are a lease: a
// set not renewed within a second is let go, the files emptied (key_lease.hpp).
std::expected<void, std::string> update_keyboard_state(RemoteTeleopProcess& teleop, RemoteRecordProcess& record,
                                                       const std::string& nickname,
                                                       const std::vector<std::string>& keys,
                                                       std::optional<std::uint64_t> sent_at_ms = std::nullopt);

// Empties the key-state file of every running teleoperation and recording, for when the page
// that held the keys is gone; the programs keep running. Returns how many files were emptied;
// a file that could not be written is named in `failures`.
std::size_t release_all_keys(RemoteTeleopProcess& teleop, RemoteRecordProcess& record,
                             std::vector<std::string>* failures = nullptr);

std::expected<std::string, std::string> start_teleop(Application& app, const std::shared_ptr<RemoteTeleopProcess>& registry,
                                                     std::shared_ptr<Connection> db, const RemoteTeleopConfig& config);
std::string stop_teleop(Application& app, RemoteTeleopProcess& registry, std::shared_ptr<Connection> db,
                        const std::string& nickname);

}  // namespace RemoteTeleopService
}  // namespace studio
