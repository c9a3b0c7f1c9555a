/*
 * Starts and stops teleoperation sessions and passes the held keys to them through a file. A start
 * hands start_command the result of the config check and a TeleopSession, whose prepare creates
 * the key file and puts its path into the child's arguments. From then on the registry entry leads
 * to that file: update_keyboard_state rewrites it under a lease, and release_all_keys empties it
 * for every session listed. A stop goes through stop_command with a TeleopSession that holds no
 * request.
 */
#include "modules/control/services/remote_control/remote_teleop_service.hpp"

#include <fcntl.h>
#include <signal.h>

#include <fmt/format.h>

#include "common/json.hpp"
#include "common/text.hpp"
#include "core/application.hpp"
#include "modules/control/services/session/stale_keys.hpp"
#include "modules/control/services/session/remote_command_runtime.hpp"
#include "modules/control/services/remote_control/remote_command_utils.hpp"
#include "modules/control/services/remote_control/session_files.hpp"
#include "modules/control/services/session/supervised_session.hpp"

namespace studio {
namespace fs = std::filesystem;

namespace {

// Writes the keys into the file of the nickname's running session in one registry.
std::expected<bool, std::string> write_session_keys(SessionRegistry& registry, const std::string& nickname,
                                                    const std::vector<std::string>& keys) {
  // The answer has three cases: false when the nickname has no session or no shared file, true
  // when the file holds the keys, whether written now or before, and an error when the write
  // failed.
  return registry.with_entry(nickname, [&](SessionEntry* entry) -> std::expected<bool, std::string> {
    if (!entry) return false;
    auto file = entry->shared_file();
    if (!file) return false;
    // A renewal of the set the file holds is no write: the program sees one write per change.
    std::string encoded;
    try {
      encoded = Json(keys).dump();
    } catch (const std::exception&) {
      // Not a set to compare; the write below says why.
    }
    // With "w" held, the encoded set is ["w"]; a renewal finds the same five bytes in the file and
    // returns without truncating it under the reader.
    if (!encoded.empty() && SessionFiles::session_file_holds(*file, encoded)) return true;
    auto written = RemoteTeleopService::write_keyboard_state(*file, keys);
    if (!written) return std::unexpected(written.error());
    return true;
  });
}

// What sets teleoperation apart from the other session kinds, as start_command and stop_command
// ask for it. Only prepare uses dirs_, so an object made without them must not be used for a
// launch.
class TeleopSession : public SessionKind {
 public:
  explicit TeleopSession(RemoteTeleopConfig config, std::shared_ptr<SessionFiles::PrivateDirs> dirs = nullptr)
      : config_(std::move(config)), dirs_(std::move(dirs)) {}
  const RemoteKind& names() const override { return kTeleopKind; }
  std::optional<RobotOperation> robot_operation() const override { return RobotOperation::Teleoperation; }
  std::string robot_address() const override { return config_.remote_ip; }
  // The leader arms are on this machine.
  std::vector<std::string> serial_ports() const override { return {config_.left_arm_port, config_.right_arm_port}; }
  std::string started_text(const std::string& nickname) const override {
    return fmt::format("Remote teleop command started successfully for nickname: {}", nickname);
  }
  std::string stop_sent_text(const std::string& nickname) const override {
    return fmt::format("Teleop command stop sent for nickname: {}", nickname);
  }
  std::string not_found_text(const std::string& nickname) const override {
    return fmt::format("Teleop process not found. Stop command sent for nickname: {}", nickname);
  }
  std::string died_message() const override { return "Teleop process died unexpectedly"; }
  bool shows_command_line() const override { return true; }
  // The key file comes first because the argument list carries its path; if it cannot be made, no
  // launch is returned. The path also goes into the launch itself, for the steps that need the
  // file later.
  std::expected<SessionLaunch, std::string> prepare(const RemoteCommandRuntime&) const override {
    auto key_state = RemoteTeleopService::create_keyboard_state(*dirs_, config_.nickname);
    if (!key_state) return std::unexpected(key_state.error());
    return SessionLaunch{RemoteTeleopService::build_command_args(config_, *key_state),
                         RemoteTeleopService::start_line(config_), *key_state};
  }
  std::optional<ReadyLine> ready_line() const override {
    return ReadyLine{"Teleop loop time:", "Teleop ready: control loop is running.", true, true};
  }
  bool silent_once_stopped() const override { return true; }
  std::chrono::milliseconds request_stop(const SessionContext& session) const override {
    // TERM to the whole group; what ignores it is killed once the grace time is over.
    session.entry->child->signal_group(SIGTERM);
    return session.registry->timings.reap_limit;
  }
  // Held keys stop reaching the program at once.
  bool discards_file_at_stop() const override { return true; }
  // Should the program die, the held keys are let go first, as the bridge gets the empty key
  // set first; TERM follows at once.
  std::optional<OrphanStop> orphan_stop(const SessionLaunch& launch, const SessionTimings&) const override {
    // Without a file there is no key set to empty. The flags further down let O_TRUNC drop a
    // longer old set before "[]" is written, and O_NOFOLLOW refuse a link in the file's place.
    if (!launch.shared_file) return std::nullopt;
    OrphanStop stop;
    // The bytes write_keyboard_state writes for no key.
    stop.file = OrphanStop::File{*launch.shared_file, Json(std::vector<std::string>{}).dump(), O_TRUNC | O_NOFOLLOW};
    stop.release_file = stop.file;
    return stop;
  }

 private:
  RemoteTeleopConfig config_;
  std::shared_ptr<SessionFiles::PrivateDirs> dirs_;  // absent for a stop
};

}  // namespace

// The first check that fails decides the error text. An fps of 0 or -5 is refused and 1 is the
// lowest accepted; the arm ports and display_data are not checked here.
std::expected<void, std::string> RemoteTeleopService::validate_config(const RemoteTeleopConfig& c) {
  if (robot_key(c.nickname).empty()) return std::unexpected(std::string("Teleoperation requires a robot nickname."));
  if (blank(c.remote_ip)) return std::unexpected(std::string("Teleoperation requires a robot host or IP address."));
  if (blank(c.keyboard)) return std::unexpected(std::string("Teleoperation requires a keyboard or input device."));
  if (c.fps <= 0) return std::unexpected(std::string("Teleoperation requires FPS greater than 0."));
  return {};
}

// The shared leader arguments come first, then the two of teleoperation alone: an fps of 30
// without display gives "--fps=30" and "--display_data=false".
std::vector<std::string> RemoteTeleopService::build_command_args(const RemoteTeleopConfig& c,
                                                                 const fs::path& key_state_file) {
  auto args = leader_session_args("lerobot-teleoperate", {c.remote_ip, c.left_arm_port, c.right_arm_port, c.keyboard},
                                  key_state_file);
  args.insert(args.end(), {
      fmt::format("--fps={}", c.fps),
      std::string("--display_data=") + (c.display_data ? "true" : "false"),
  });
  return args;
}

std::string RemoteTeleopService::start_line(const RemoteTeleopConfig& c) {
  return fmt::format(
      "Starting remote teleop: nickname={}, remote_ip={}, left_arm_port={}, right_arm_port={}, keyboard={}, fps={}",
      c.nickname, c.remote_ip, c.left_arm_port, c.right_arm_port, c.keyboard, c.fps);
}

void RemoteTeleopService::emit_teleop_info(Application& app, std::string_view nickname, std::string_view message) {
  app.emit(kTeleopKind.log_event(), Json(session_line(nickname, message)));
}

// "arm 1" and "arm-1" both give "tandrell-keyboard-arm_1", so a stem does not identify a robot;
// the random part create_session_file adds keeps the files apart.
std::string RemoteTeleopService::keyboard_state_stem(std::string_view nickname) {
  return "tandrell-keyboard-" + SessionFiles::sanitize_nickname(nickname);
}

// The file starts as "[]", so a child that reads it before the first key update finds a valid
// empty set. The creation error already names the path and gets only a prefix.
std::expected<fs::path, std::string> RemoteTeleopService::create_keyboard_state(SessionFiles::PrivateDirs& dirs,
                                                                               std::string_view nickname) {
  auto dir = SessionFiles::private_dir(dirs);
  if (!dir) return std::unexpected(dir.error());
  auto file = SessionFiles::create_session_file(*dir, keyboard_state_stem(nickname), ".json", "[]");
  if (!file) return std::unexpected("Failed to update keyboard state at " + file.error());
  return file;
}

std::expected<void, std::string> RemoteTeleopService::write_keyboard_state(const fs::path& path,
                                                                           const std::vector<std::string>& keys) {
  std::string encoded;
  // Encoding comes before the file is opened, so keys that cannot be encoded leave the old content
  // in place.
  try {
    encoded = Json(keys).dump();
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("Failed to encode keyboard state: {}", json_error_text(e)));
  }
  auto written = SessionFiles::rewrite_session_file(path, encoded);
  if (!written)
    return std::unexpected(fmt::format("Failed to update keyboard state at {}: {}", path_text(path), written.error()));
  return {};
}

std::expected<void, std::string> RemoteTeleopService::update_keyboard_state(RemoteTeleopProcess& teleop,
                                                                            RemoteRecordProcess& record,
                                                                            const std::string& nickname,
                                                                            const std::vector<std::string>& keys,
                                                                            std::optional<std::uint64_t> sent_at_ms) {
  // A set that came too late is empty from here on, so it lets keys go instead of holding them.
  const auto held = keys_still_held(keys, sent_at_ms);
  auto apply = [&](SessionRegistry& registry, KeyLease& lease) {
    // The last callback may run after this call has returned, so it copies the nickname. Its
    // registry reference stays valid because the lease is a member of the same object and is
    // destroyed before the registry base.
    return lease.set(
        robot_key(nickname), !held.empty(),
        [&]() -> std::expected<void, std::string> {
          auto written = write_session_keys(registry, nickname, held);
          if (!written) return std::unexpected(written.error());
          return {};
        },
        // Through the registry: a recording being stopped is out of it, so its stop request
        // in the same file stays.
        [&registry, nickname] { (void)write_session_keys(registry, nickname, {}); });
  };
  // A nickname without a teleoperation is no error, since the callback drops the bool, so the
  // recording still gets its turn. A failed write ends the call before the recording is reached.
  if (auto written = apply(teleop, teleop.key_lease); !written) return written;
  return apply(record, record.key_lease);
}

// One failed write does not stop the others: with two teleoperations and one recording, one of
// them failing, the result is 2 and `failures` gains one "nickname: error" text. A file that was
// already empty of keys counts as released.
std::size_t RemoteTeleopService::release_all_keys(RemoteTeleopProcess& teleop, RemoteRecordProcess& record,
                                                  std::vector<std::string>* failures) {
  std::size_t released = 0;
  // The casts give both elements one type, which the braced list needs.
  for (SessionRegistry* registry : {static_cast<SessionRegistry*>(&teleop), static_cast<SessionRegistry*>(&record)}) {
    for (const auto& nickname : registry->nicknames()) {
      auto written = write_session_keys(*registry, nickname, {});
      if (!written) {
        if (failures) failures->push_back(nickname + ": " + written.error());
      } else if (*written) {
        ++released;
      }
    }
  }
  return released;
}

// The session object is built even when the config check failed. That costs nothing on disk, since
// the key file is made only in prepare.
std::expected<std::string, std::string> RemoteTeleopService::start_teleop(
    Application& app, const std::shared_ptr<RemoteTeleopProcess>& registry, std::shared_ptr<Connection> db,
    const RemoteTeleopConfig& config) {
  return start_command(app, registry, std::move(db), validate_config(config),
                       std::make_shared<TeleopSession>(config, app.states().obtain<SessionFiles::PrivateDirs>()),
                       config.nickname);
}

// An empty config is enough because the stop texts take the nickname as an argument.
std::string RemoteTeleopService::stop_teleop(Application& app, RemoteTeleopProcess& registry,
                                             std::shared_ptr<Connection> db, const std::string& nickname) {
  return *stop_command(app, registry, std::move(db), TeleopSession({}), nickname);
}

}  // namespace studio
