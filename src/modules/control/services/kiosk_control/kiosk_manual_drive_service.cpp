/*
 * Turns keys held on a kiosk page into UDP datagrams for a child process, the bridge, that drives
 * the robot. A start claims the nickname and the arms, spawns the bridge through uv, registers it
 * and sets a monitor on it. Key sets then look up the bridge's port in the registry and go out as
 * one loopback datagram each. The empty key set means "no key held": it is sent after a start,
 * when a key lease lapses and before a stop. The registry entry is the state shared by starts,
 * stops, key sets and the monitor, and whoever removes it takes over the cleanup of the process
 * group.
 */
#include "modules/control/services/kiosk_control/kiosk_manual_drive_service.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include <fmt/format.h>

#include "common/json.hpp"
#include "common/text.hpp"
#include "common/unique_fd.hpp"
#include "core/application.hpp"
#include "modules/control/services/session/remote_command_runtime.hpp"
#include "modules/control/services/session/stale_keys.hpp"
#include "modules/control/services/session/supervised_session.hpp"
#include "services/directory/directory_service.hpp"
#include "services/log/log_service.hpp"

namespace studio {
namespace fs = std::filesystem;

namespace {

// Compared after lowercasing, so "W" from a page with shift held counts as "w".
constexpr std::string_view kAcceptedKeys = "wasdqezxrf";
constexpr const char* kLogEvent = "kiosk-host-log";

// Close-on-exec keeps these short-lived sockets out of spawned children. A failure gives an
// invalid descriptor with the reason in errno, so callers test valid() before they use it.
UniqueFd udp_socket() { return UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)); }

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Port 0 lets the kernel choose a free port. On false, errno still holds the reason, and the
// callers put it in their error text.
bool bind_loopback(int fd, std::uint16_t port) {
  auto a = loopback(port);
  return ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

// Wall-clock milliseconds since the epoch. A clock set before 1970 gives a negative count, which
// would wrap to a huge unsigned number, so it becomes 0.
std::uint64_t now_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// The pages get the line even when no log path could be found; only the file write depends on it.
void emit_and_log(Application& app, const std::optional<fs::path>& log_path, const std::string& text) {
  app.emit(kLogEvent, Json(text));
  if (log_path) LogService::write_log_line(*log_path, "manual-drive", text);
}

// Hands the child's pipes to the relay and turns each event into one tagged line. The stop flag is
// shared with the session's entry and checked before every event, so output that arrives after it
// is set reaches neither the pages nor the log.
void start_output_task(Application& app, std::shared_ptr<ChildProcess> child, ChildStdout out, ChildStderr err,
                       std::string nickname, StopFlag stop, std::optional<fs::path> log_path,
                       std::chrono::milliseconds reap_limit) {
  relay_command_events(app.threads(), std::move(child), std::move(out), std::move(err), reap_limit,
                       [&app, nickname, stop, log_path](const CommandEvent& event) {
                         if (stop->load()) return false;
                         switch (event.kind) {
                           case CommandEvent::Kind::Stdout:
                           case CommandEvent::Kind::Stderr: {
                             // The child may write bytes that are not valid UTF-8, so they are
                             // converted before trimming. Lines that are blank after trimming are
                             // dropped, but the relay goes on.
                             std::string line = trim_unicode_whitespace(lossy_utf8(event.text));
                             if (line.empty()) return true;
                             const char* tag = event.kind == CommandEvent::Kind::Stdout ? "MANUAL" : "MANUAL-ERR";
                             emit_and_log(app, log_path, fmt::format("[{}] {} {}", nickname, tag, line));
                             return true;
                           }
                           case CommandEvent::Kind::Error:
                             emit_and_log(app, log_path, fmt::format("[{}] MANUAL-ERR {}", nickname, event.text));
                             return true;
                           case CommandEvent::Kind::Terminated:
                             return false;
                         }
                         return true;
                       });
}

}  // namespace

// The result is the key for the registry, the command line and the packets, so each public entry
// point that takes a nickname passes it through here first. The checks run on what robot_key
// returns, not on the raw text.
std::expected<std::string, std::string> KioskManualDriveService::normalize_nickname(std::string_view nickname) {
  std::string text = robot_key(nickname);
  if (text.empty()) return std::unexpected(std::string("Nickname cannot be empty"));
  // The explicit length 5 is needed because the set contains a NUL: without it the view would end
  // there and a NUL in the nickname would go unnoticed.
  if (text.find_first_of(std::string_view("/\\\n\r\0", 5)) != std::string::npos)
    return std::unexpected(std::string("Nickname contains invalid characters"));
  return text;
}

// Unknown keys are dropped without an error. For example {"W", " a ", "w", "shift"} becomes {"a",
// "w"}: trimmed and lowercased, "shift" is longer than one character, and the second "w" is a
// duplicate.
std::vector<std::string> KioskManualDriveService::sanitize_pressed_keys(const std::vector<std::string>& keys) {
  std::vector<std::string> kept;
  for (const auto& key : keys) {
    std::string k = ascii_lowercase(trim_unicode_whitespace(key));
    if (k.size() == 1 && kAcceptedKeys.find(k[0]) != std::string_view::npos) kept.push_back(k);
  }
  // std::unique removes only neighbouring duplicates, so the sort must come first. It also makes
  // the packet independent of the order in which keys were pressed.
  std::sort(kept.begin(), kept.end());
  kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
  return kept;
}

// Finds the port by binding a probe socket. The probe is closed on return, since the bridge has to
// bind the port itself.
std::expected<std::uint16_t, std::string> KioskManualDriveService::find_available_udp_port(std::uint16_t preferred) {
  {
    UniqueFd probe = udp_socket();
    if (probe.valid() && bind_loopback(probe.get(), preferred)) return preferred;
  }
  // The preferred port was taken, so the kernel assigns one, and getsockname below is the way to
  // learn which.
  UniqueFd probe = udp_socket();
  if (!probe.valid() || !bind_loopback(probe.get(), 0))
    return std::unexpected("Failed to reserve UDP port for manual drive: " + os_error_text(errno));
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  if (::getsockname(probe.get(), reinterpret_cast<sockaddr*>(&bound), &length) != 0)
    return std::unexpected("Failed to read reserved UDP port for manual drive: " + os_error_text(errno));
  // The kernel reports the port in network byte order.
  return ntohs(bound.sin_port);
}

// With --no-sync uv runs the program in the environment as it is, without updating it first.
// Nickname "k1" and port 5561 give "--id=k1" and "--udp-port=5561"; the port must be the one later
// stored in the entry, or the keys go nowhere.
std::vector<std::string> KioskManualDriveService::build_command_args(const std::string& nickname,
                                                                     std::uint16_t port) {
  return {"run", "--no-sync", "tandrell-manual-drive", "--id=" + nickname, "--remote-ip=127.0.0.1",
          fmt::format("--udp-port={}", port), "--fps=30"};
}

std::expected<fs::path, std::string> KioskManualDriveService::manual_drive_log_path() {
  auto root = DirectoryService::get_current_dir();
  if (!root) return std::unexpected(root.error());
  return *root / "logs" / "manual-drive.log";
}

// Members are appended in the order in which they are to appear in the text. An empty `keys` gives
// an empty array, which tells the bridge that nothing is held.
std::string KioskManualDriveService::encode_control_packet(const std::string& nickname,
                                                           const std::vector<std::string>& keys,
                                                           std::uint64_t sent_at_ms) {
  Json packet = Json::object();
  auto* members = packet.get_ptr<Json::object_t*>();
  members->emplace_back("nickname", nickname);
  members->emplace_back("pressed_keys", keys);
  members->emplace_back("sent_at_ms", sent_at_ms);
  return to_json_text(packet);
}

// Uses a new socket on a kernel-chosen port for each packet, so there is no connection to keep
// between calls. Success means only that the datagram was handed to the system: UDP does not tell
// whether the bridge read it.
std::expected<void, std::string> KioskManualDriveService::send_control_packet(const std::string& nickname,
                                                                             const std::vector<std::string>& keys,
                                                                             std::uint16_t port) {
  std::string payload;
  // An exception from the encoding is turned into an error result, as callers expect no throw from
  // a send.
  try {
    payload = encode_control_packet(nickname, keys, now_ms());
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("Failed to encode manual drive payload: {}", e.what()));
  }
  UniqueFd socket = udp_socket();
  if (!socket.valid() || !bind_loopback(socket.get(), 0))
    return std::unexpected("Failed to open UDP socket: " + os_error_text(errno));
  auto target = loopback(port);
  if (::sendto(socket.get(), payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&target), sizeof target) < 0)
    return std::unexpected("Failed to send manual drive packet: " + os_error_text(errno));
  return {};
}

namespace {

// How long a start waits for a stop of the nickname still under way.
std::chrono::milliseconds stop_limit(const KioskManualDriveTimings& timings) {
  // Grows with the kill grace, since a stop may use it up before it forces the end. With the
  // default of 1000 ms the limit is 2 * 1 s + 10 s = 12 s.
  return 2 * timings.kill_grace + std::chrono::seconds(10);
}

// Follows a registered bridge to its end. The callback holds shared pointers to the registry and
// the entry, so both outlive whatever the monitor still has to do. `state` must therefore be owned
// by a shared_ptr, as init_kiosk_manual_drive makes it.
void watch_bridge(Application& app, KioskManualDriveProcess& state, const std::string& nickname,
                  const std::shared_ptr<ManualDriveEntry>& entry) {
  auto owner = std::static_pointer_cast<KioskManualDriveProcess>(state.shared_from_this());
  watch_child(app.threads(), entry, state.drive_timings.monitor,
              [&app, owner, nickname, entry](const ExitStatus& status) {
    // Out of the record before the event, so a page that hears of the end and asks reads it ended.
    const bool current = owner->remove_if_current(nickname, entry);
    Json payload = Json::object();
    // A status without an exit code is reported as null, so a page can tell it from exit code 0.
    payload["exit_code"] = status.code ? Json(*status.code) : Json(nullptr);
    payload["message"] = "Manual drive bridge process exited unexpectedly";
    payload["nickname"] = nickname;
    app.emit("kiosk-manual-drive-shutdown", sorted_object(std::move(payload)));
    // What uv left of the bridge goes too, and uv is reaped.
    if (current) stop_group(entry->child, owner->drive_timings.kill_grace);
    app.emit(kLogEvent, Json(fmt::format("[{}] MANUAL bridge process stopped", nickname)));
    std::optional<std::string> message;
    if (!status.success()) message = "Manual drive bridge process exited unexpectedly";
    if (entry->run) entry->run->end(RunEnd::of(status, false, message));
  });
}

// The start once the arms are the bridge's.
std::expected<std::string, std::string> start_bridge(Application& app, KioskManualDriveProcess& state,
                                                     const std::string& nickname,
                                                     const RobotOperations::Start& operation,
                                                     const std::shared_ptr<RobotRun>& run) {
  using namespace KioskManualDriveService;
  // The steps up to the spawn leave nothing to undo, so each failure simply returns. After the
  // spawn there is a process group to clean up.
  auto runtime = resolve_uv_runtime(app);
  if (!runtime) return std::unexpected(runtime.error());
  auto port = find_available_udp_port(state.preferred_port);
  if (!port) return std::unexpected(port.error());

  auto options = uv_spawn_options(*runtime, build_command_args(nickname, *port), true);
  options.held_fds = operation.held_fds();
  // Should the program die, the bridge is sent the empty key set first, as the quit does, so
  // the robot stops at once and not only once the bridge is gone.
  OrphanStop orphan;
  // The packet is encoded now because nobody is left to do it once the program has died. Its time
  // is 0 at this point, and the name of the time field is passed along with it. If the text did
  // not parse, the bridge would start without this datagram.
  if (auto neutral = parse_json(encode_control_packet(nickname, {}, 0)))
    orphan.datagram = OrphanStop::Datagram{*port, std::move(*neutral), "sent_at_ms"};
  orphan.release_datagram = orphan.datagram;
  options.orphan_stop = std::move(orphan);
  options.operation = "manual drive";
  auto child = ChildProcess::spawn(options);
  if (!child) return std::unexpected("Failed to start kiosk manual drive bridge: " + child.error());

  auto entry = std::make_shared<ManualDriveEntry>();
  entry->child = *child;
  entry->port = *port;
  entry->run = run;
  std::optional<fs::path> log_path;
  // A missing log directory does not prevent driving: the output then goes to the pages only.
  if (auto p = manual_drive_log_path()) log_path = *p;
  auto out = (*child)->take_stdout();
  auto err = (*child)->take_stderr();
  // The relay is started before the start check, so that what a failing bridge prints on its way
  // out is still shown and logged.
  start_output_task(app, *child, out ? std::move(*out) : ChildStdout{}, err ? std::move(*err) : ChildStderr{},
                    nickname, entry->stop_flag, log_path, state.drive_timings.kill_grace);

  // A bridge that cannot open its ports ends at once; the check ends as soon as it does.
  if ((*child)->wait_for(state.drive_timings.start_check)) {
    // Reached when the child ended within start_check, 250 ms by default. The entry is not
    // registered yet, so no stop or monitor would ever find it, and the group has to be cleaned up
    // here.
    entry->stop();
    stop_group(*child, state.drive_timings.kill_grace);
    std::string message = "Manual drive bridge exited immediately after start.";
    if (log_path) message += " Check logs at " + path_text(*log_path);
    return std::unexpected(message);
  }
  // Must come before watch_bridge: a monitor that saw the end first would find no entry to remove,
  // and the dead bridge would then be registered as running.
  state.insert(nickname, entry);
  watch_bridge(app, state, nickname, entry);
  // Set before the first packet, because the caller closes only a run that is still in its
  // starting phase. A send error below must not close the run of a live bridge.
  run->running();
  if (auto sent = send_control_packet(nickname, {}, *port); !sent) return std::unexpected(sent.error());
  return "Manual drive bridge started for nickname: " + nickname;
}

}  // namespace

std::expected<std::string, std::string> KioskManualDriveService::start_kiosk_manual_drive(
    Application& app, KioskManualDriveProcess& state, const std::string& requested) {
  // From here on only the normalized form is used, so spellings that robot_key maps to the same
  // key share one bridge.
  auto normalized = normalize_nickname(requested);
  if (!normalized) return std::unexpected(normalized.error());
  const std::string nickname = *normalized;
  // Two bridges must not drive the robot at once: one still stopping is waited for.
  state.wait_for_ending(nickname, stop_limit(state.drive_timings));
  // Refuses a second start of the same nickname, also while the first is still on its way and has
  // no entry yet.
  auto reservation = state.reserve_start(nickname);
  if (!reservation) return std::unexpected("Manual drive bridge already running for nickname: " + nickname);
  // The bridge drives the arms the host holds: it counts as the host for the one-operation rule.
  // Held until the bridge is registered, so bridge starts follow one another.
  auto operation = robot_operations(app)->begin_on(kKioskArms, nickname, RobotOperation::KioskHost,
                                                   "manual drive " + nickname, state.holds(nickname));
  if (!operation) return std::unexpected(operation.error());
  // The kiosk is one robot whatever nickname a page or tool gives it: one bridge at a time.
  // Another one still stopping is waited for, one running refuses the start.
  auto other = state.other_robot(nickname);
  if (other && other->ending) {
    state.wait_for_ending(other->nickname, stop_limit(state.drive_timings));
    // Asked again because the wait can run into its limit, and another bridge may have appeared
    // meanwhile. Whatever is found now, ending or running, refuses the start.
    other = state.other_robot(nickname);
  }
  if (other) return std::unexpected(robot_operation_refusal(RobotOperation::KioskHost, other->nickname,
                                                            RobotOperation::KioskHost));
  // Begun after the last refusal, so a start that was turned down leaves no run behind.
  auto run = robot_runs(app)->begin(app, nickname, RunKind::kKioskManualDrive);
  auto started = start_bridge(app, state, nickname, *operation, run);
  // A bridge that runs although its first packet failed is still followed to its end.
  if (!started && run->phase() == RunPhase::Starting) run->end(RunEnd::failure(started.error()));
  return started;
}


std::expected<void, std::string> KioskManualDriveService::set_kiosk_manual_drive_keys(
    KioskManualDriveProcess& state, const std::string& requested, const std::vector<std::string>& keys,
    std::optional<std::uint64_t> sent_at_ms) {
  auto nickname = normalize_nickname(requested);
  if (!nickname) return std::unexpected(nickname.error());
  // Late sets are emptied first, then the rest is filtered. An empty result is still sent, since
  // it is what halts the robot.
  auto pressed = sanitize_pressed_keys(keys_still_held(keys, sent_at_ms));
  // The lease may call this long after the page's request, so the name is copied and the port
  // looked up at each send. A bridge stopped meanwhile gives an error, and one restarted on
  // another port is still reached. `state` can be a reference because the lease is its member.
  auto send = [&state, name = *nickname](const std::vector<std::string>& set) -> std::expected<void, std::string> {
    auto port = state.with_entry(name, [](SessionEntry* entry) -> std::optional<std::uint16_t> {
      if (!entry) return std::nullopt;
      return static_cast<ManualDriveEntry*>(entry)->port;
    });
    if (!port) return std::unexpected("Manual drive bridge is not running for nickname: " + name);
    return send_control_packet(name, set, *port);
  };
  // The bridge drives on its last set: one the page stops renewing is replaced by no key.
  return state.key_lease.set(*nickname, !pressed.empty(), [&] { return send(pressed); },
                             [send] { (void)send({}); });
}

std::expected<std::string, std::string> KioskManualDriveService::stop_kiosk_manual_drive(
    KioskManualDriveProcess& state, const std::string& requested) {
  auto nickname = normalize_nickname(requested);
  if (!nickname) return std::unexpected(nickname.error());
  // The same object goes to take_for_stop and finish_stop, which enclose the stop, so the two
  // calls must stay paired on every path that took an entry.
  auto end = std::make_shared<SessionEnd>();
  // Taken out of the registry in one step; the wait for the bridge's end holds no lock.
  auto entry = std::static_pointer_cast<ManualDriveEntry>(state.take_for_stop(*nickname, end));
  // Nothing to stop is a success with its own message, so stopping twice does no harm.
  if (!entry) return "Manual drive bridge not running for nickname: " + *nickname;
  (void)send_control_packet(*nickname, {}, entry->port);
  // Comes after the empty key set, which the bridge can act on only while it runs. The result of
  // that send is ignored because the stop goes ahead either way.
  entry->stop();
  if (entry->run) entry->run->stopping();
  stop_group(entry->child, state.drive_timings.kill_grace);
  state.finish_stop(*nickname, end);
  // The flag is true here and false in watch_bridge, which separates a requested stop from a
  // bridge that ended by itself.
  if (entry->run) entry->run->end(RunEnd::of(entry->child->wait(), true));
  return "Manual drive bridge stopped for nickname: " + *nickname;
}

void KioskManualDriveService::stop_every_kiosk_manual_drive(KioskManualDriveProcess& state,
                                                            const std::function<void(const std::string&)>& failed) {
  // Works on a list of names taken beforehand. A bridge that ended since then counts as stopped,
  // and one failed stop does not keep the others from being tried.
  for (const auto& nickname : state.nicknames())
    if (auto stopped = stop_kiosk_manual_drive(state, nickname); !stopped && failed) failed(stopped.error());
}

bool KioskManualDriveService::is_kiosk_manual_drive_active(KioskManualDriveProcess& state,
                                                           const std::string& requested) {
  auto nickname = normalize_nickname(requested);
  if (!nickname) return false;
  return state.claim(*nickname) == SessionRegistry::Claim::Active;
}

std::size_t KioskManualDriveService::release_all_keys(KioskManualDriveProcess& state,
                                                      std::vector<std::string>* failures) {
  // Counts successful sends only: with three bridges and one send that fails, the result is 2 and
  // `failures` gains one line "nickname: error".
  std::size_t released = 0;
  for (const auto& nickname : state.nicknames()) {
    auto port = state.with_entry(nickname, [](SessionEntry* entry) -> std::optional<std::uint16_t> {
      if (!entry) return std::nullopt;
      return static_cast<ManualDriveEntry*>(entry)->port;
    });
    // Stopped since the listing: its stop sent the empty set already.
    if (!port) continue;
    if (auto sent = send_control_packet(nickname, {}, *port); !sent) {
      if (failures) failures->push_back(nickname + ": " + sent.error());
      continue;
    }
    ++released;
  }
  return released;
}

void KioskManualDriveService::stop_manual_drives_at_quit(KioskManualDriveProcess& state) {
  // The wait has the same limit as a start has for an ending bridge, 12 s by default. Results are
  // dropped, as nobody is left at quit to show them to.
  state.stop_all(stop_limit(state.drive_timings),
                 [&](const std::string& nickname) { (void)stop_kiosk_manual_drive(state, nickname); });
}

}  // namespace studio
