/*
 * Decides whether an operation may start on a robot, and records it once it may. A start first
 * takes the mutex of its robot's slot and checks the operations registered there, then compares
 * its serial ports and host address with the claims of other robots, then takes the lock files
 * that other programs see, and only then is added to the slot. An operation that runs refuses the
 * start at once, while one that is ending is polled for until a deadline shared by these steps.
 * The returned Start still holds the slot, so the caller keeps it until its operation is
 * registered. A background sweep drops the records of operations that have ended.
 */
#include "modules/control/services/session/robot_operations.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pwd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "common/file_io.hpp"
#include "common/text.hpp"
#include "common/unicode_fold.hpp"
#include "core/application.hpp"
#include "modules/control/services/session/serial_port_identity.hpp"

namespace studio {

namespace {

namespace fs = std::filesystem;

// One registered operation in a robot's slot. Its state is not stored: `holds` is asked each time,
// and erasing the record lets go of its copy of the locks.
struct Holder {
  RobotOperation operation;
  std::string source;
  std::string nickname;  // as its start named it, trimmed: refusals name the robot so
  RobotOperations::Holds holds;
  HeldLocks locks;  // held while the operation holds the robot
};

// Whether a start passes an operation of its own kind (the kind's own rule then says what
// happens): two calibrations, or two torque releases, would open the same serial ports; on the
// kiosk's arms only the host and its bridge pass.
bool passes_own_kind(std::string_view robot, RobotOperation operation) {
  // Two recordings of one nickname pass here and a second calibration does not. Under the kiosk's
  // key a second torque release is held back too, since only KioskHost passes there.
  if (operation == RobotOperation::Calibration) return false;
  return robot != kKioskArms || operation == RobotOperation::KioskHost;
}

// "a calibration" as what a robot runs: "arm's calibration".
std::string_view operation_noun(RobotOperation operation) {
  // "a calibration" becomes "calibration", so that it can follow a possessive, while
  // "teleoperation" has no article and comes back unchanged.
  std::string_view text = robot_operation_text(operation);
  for (std::string_view article : {"a ", "an "})
    if (text.starts_with(article)) return text.substr(article.size());
  return text;
}

// The full stops a host name's labels may be split on besides ".".
constexpr std::string_view kFullStops[] = {".", "\u3002", "\uff0e", "\uff61"};

// The text is only for messages; ports are compared by their identities, so two spellings of one
// device can still meet.
struct NamedPort {
  std::string text;                     // as the start named it
  std::vector<std::string> identities;  // serial_port_identities
};

}  // namespace

// What one start holds against other robots: its ports, its host, or both. Claims live in
// `port_claims_` under `ports_mutex_`, apart from the slots, because they are compared across
// robots.
struct RobotOperations::PortClaim {
  std::string robot;     // robot_key
  std::string nickname;  // as its start named it
  RobotOperation operation;
  std::string source;
  std::vector<std::string> identities;
  Holds holds;
  // Shared with the Start, whose destruction clears it, whether the start succeeded or gave up.
  std::shared_ptr<std::atomic<bool>> claiming;  // set until its start has registered the operation
  std::string address;                          // robot_address_identity; empty for none

  // While the flag is set `holds` is not asked: the operation is not registered yet, so it could
  // answer Released and another start would erase the claim.
  RobotHold hold() const { return claiming->load() ? RobotHold::Running : holds(); }
  // Gives the starting side's port, not the claim's, so the refusal shows the spelling that the
  // refused caller used. One common identity is enough for a match.
  const NamedPort* shares(const std::vector<NamedPort>& ports) const {
    for (const auto& port : ports)
      for (const auto& identity : port.identities)
        if (std::ranges::find(identities, identity) != identities.end()) return &port;
    return nullptr;
  }
};

// A robot's records and the mutex that a Start keeps locked for its whole life, so the checks and
// the registration of two starts on one robot cannot interleave.
struct RobotOperations::Start::Slot {
  std::mutex mutex;
  std::vector<Holder> holders;  // guarded by mutex
};

// Blocks while another Start of the same robot lives. `slot_` is declared before `lock_` and so is
// set first, which is why the mutex is reached through it and not through the moved-from
// parameter.
RobotOperations::Start::Start(std::shared_ptr<Slot> slot) : slot_(std::move(slot)), lock_(slot_->mutex) {}

// Brings the spellings of one host to one string by trying IPv4, then IPv6, then taking it as a
// name. Only the local interfaces are consulted, to turn a zone's name into its index.
std::expected<std::string, std::string> robot_address_identity(std::string_view address) {
  // Read as the robot programs' resolver reads a host (the idna codec): split into labels on
  // "." and the ideographic full stops; a label with any non-ASCII character nameprepped (the
  // characters mapped to nothing dropped, compatibility forms and case folded), an ASCII one
  // kept as written (an interface name's case counts).
  const std::string trimmed = trim_unicode_whitespace(address);
  std::string dotted;
  auto add_label = [&](std::string_view label) {
    const bool ascii = std::ranges::all_of(label, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    dotted += ascii ? std::string(label) : fold_compatibility(without_mapped_to_nothing(label));
  };
  std::size_t label = 0;
  for (std::size_t at = 0; at < trimmed.size();) {
    const auto stop = std::ranges::find_if(kFullStops, [&](std::string_view s) { return trimmed.compare(at, s.size(), s) == 0; });
    if (stop == std::end(kFullStops)) {
      ++at;
      continue;
    }
    add_label(std::string_view(trimmed).substr(label, at - label));
    dotted += '.';
    at += stop->size();
    label = at;
  }
  // The last label has no stop after it, so the loop leaves it to this call. A blank address
  // passes through here as one empty label.
  add_label(std::string_view(trimmed).substr(label));
  // Trimmed again because folding and dropping characters can leave blanks at the ends that the
  // first trim did not see.
  std::string host = trim_unicode_whitespace(dotted);
  // "[::1]" becomes "::1", while "[]" is too short and stays as it is.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // The resolver takes every form inet_aton does ("10.1", "0x0a.0.0.1"), without trailing text.
  in_addr v4{};
  // inet_aton stops at white space and ignores what follows, so without the first test "10.1 x"
  // would be taken for 10.0.0.1.
  if (host.find_first_of(" \t\n\v\f\r") == std::string::npos && ::inet_aton(host.c_str(), &v4) != 0) {
    char text[INET_ADDRSTRLEN];
    if (::inet_ntop(AF_INET, &v4, text, sizeof text)) return std::string(text);
  }
  const auto percent = host.find('%');
  in6_addr v6{};
  // Without a "%" `percent` is npos and the whole host is tried; with one, only the part before
  // it.
  if (::inet_pton(AF_INET6, host.substr(0, percent).c_str(), &v6) != 1) {
    // A zone is read only on an IPv6 address; a name with "%" would be a host this studio
    // cannot tell apart from others.
    if (percent != std::string::npos) return std::unexpected(std::string("only an IPv6 address takes a zone after \"%\""));
    // "Arm.Local." becomes "arm.local". A lone "." keeps its dot, so it does not turn into the
    // empty identity that stands for no address.
    host = ascii_lowercase(host);
    while (host.size() > 1 && host.ends_with('.')) host.pop_back();
    return host;
  }
  // The zone as the resolver reads it (glibc): an interface by name, else by its index, on a
  // link-local address; only an index on any other address, where the kernel then ignores it.
  const bool scoped = IN6_IS_ADDR_LINKLOCAL(&v6) || IN6_IS_ADDR_MC_NODELOCAL(&v6) || IN6_IS_ADDR_MC_LINKLOCAL(&v6);
  std::optional<unsigned long> index;
  // The name is tried before the number, so an interface whose name is all digits wins over the
  // index of that value. An empty zone, as in "fe80::1%", gives no index and is refused.
  if (percent != std::string::npos) {
    const std::string zone = host.substr(percent + 1);
    if (scoped && !zone.empty())
      if (const unsigned named = ::if_nametoindex(zone.c_str()); named != 0) index = named;
    // The length and digit tests come before the conversion so that it cannot throw: ten digits
    // are at most 9999999999, which fits 64 bits, and the largest index, 4294967295, has ten
    // digits too.
    if (!index && !zone.empty() && zone.size() <= 10 && zone.find_first_not_of("0123456789") == std::string::npos &&
        std::stoull(zone) <= UINT32_MAX)
      index = std::stoul(zone);
    if (!index)
      return std::unexpected(scoped ? fmt::format("this machine has no network interface \"{}\"", zone)
                                    : fmt::format("its zone \"{}\" is no interface index", zone));
  }
  if (!scoped && IN6_IS_ADDR_V4MAPPED(&v6)) {
    std::memcpy(&v4, v6.s6_addr + 12, sizeof v4);
    char text[INET_ADDRSTRLEN];
    if (::inet_ntop(AF_INET, &v4, text, sizeof text)) return std::string(text);
  }
  // inet_ntop gives each address one spelling. A link-local one keeps its zone, since the same
  // address on two interfaces can be two hosts, and the zone is written as an index so that the
  // name and number forms compare equal.
  char text[INET6_ADDRSTRLEN];
  if (!::inet_ntop(AF_INET6, &v6, text, sizeof text)) return std::unexpected(std::string("it is no IPv6 address"));
  // Without a zone a link-local address is scope 0, as the resolver reads it.
  return scoped ? fmt::format("{}%{}", text, index.value_or(0)) : std::string(text);
}

std::string_view robot_operation_text(RobotOperation operation) {
  // These phrases go into the middle of refusals and through operation_noun, which strips "a " and
  // "an ", so a new kind needs a text that reads well both ways. The views point to literals and
  // never expire.
  switch (operation) {
    case RobotOperation::Teleoperation: return "teleoperation";
    case RobotOperation::Recording: return "a recording";
    case RobotOperation::Replay: return "a replay";
    case RobotOperation::Rollout: return "a rollout";
    case RobotOperation::Inference: return "inference";
    case RobotOperation::Calibration: return "a calibration";
    case RobotOperation::KioskHost: return "the robot host";
    case RobotOperation::TorqueRelease: return "a torque release";
  }
  return "an operation";
}

std::string robot_operation_refusal(RobotOperation starting, const std::string& nickname, RobotOperation running) {
  // The starting operation appears twice and is passed once, hence the numbered placeholders here
  // and in the refusals below.
  return fmt::format("Failed to start {0}: {1} is running {2}. Stop the active robot operation before starting {0}.",
                     robot_operation_text(starting), nickname, robot_operation_text(running));
}

std::string serial_port_refusal(RobotOperation starting, const std::string& port, const std::string& holder,
                                RobotOperation holding) {
  return fmt::format(
      "Failed to start {0}: serial port {1} is in use by {2}'s {3}. Stop the active robot operation before starting "
      "{0}.",
      robot_operation_text(starting), port, holder, operation_noun(holding));
}

// `address` is the starting caller's own spelling, which may differ from the one the holder was
// started with.
std::string robot_address_refusal(RobotOperation starting, const std::string& address, const std::string& holder,
                                  RobotOperation holding) {
  return fmt::format(
      "Failed to start {0}: the robot at {1} is in use by {2}'s {3}. Stop the active robot operation before starting "
      "{0}.",
      robot_operation_text(starting), address, holder, operation_noun(holding));
}

std::string other_program_refusal(RobotOperation starting, const std::string& robot_or_port) {
  return fmt::format(
      "Failed to start {0}: {1} is in use by another program. Stop the active robot operation before starting {0}.",
      robot_operation_text(starting), robot_or_port);
}

std::string user_text(uid_t uid) {
  struct passwd entry {};
  struct passwd* found = nullptr;
  // `pw_name` points into this buffer, so the text must be formatted before it goes. A uid without
  // an entry, or a lookup that fails, leaves only the number.
  std::vector<char> buffer(16384);
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_name)
    return fmt::format("{}, uid {}", found->pw_name, uid);
  return fmt::format("uid {}", uid);
}

namespace {

// "process 4321 (python3)": its command name, when it still runs.
std::string process_text(pid_t pid) {
  // The process may end before this read, and then its number alone is shown. The kernel ends the
  // name with a newline, which the trim removes.
  auto name = read_whole_file(fmt::format("/proc/{}/comm", pid));
  const std::string command = name ? trim_unicode_whitespace(*name) : std::string();
  return command.empty() ? fmt::format("process {}", pid) : fmt::format("process {} ({})", pid, command);
}

}  // namespace

// Names the path because here removing the file is the remedy; the refusals for locks that are
// held ask only to stop the operation.
std::string foreign_lock_refusal(RobotOperation starting, const std::string& robot_or_port, uid_t owner,
                                 const std::string& path) {
  return fmt::format(
      "Failed to start {0}: the lock file of {1} belongs to another user ({2}), who could remove it while this studio "
      "holds it. Have that user or the administrator remove {3}. Stop the active robot operation before starting {0}.",
      robot_operation_text(starting), robot_or_port, user_text(owner), path);
}

std::string foreign_holder_refusal(RobotOperation starting, const std::string& robot_or_port, pid_t holder,
                                   uid_t holder_owner) {
  return fmt::format(
      "Failed to start {0}: {1} is held by {2} of another user ({3}), which is no studio of this user's. Stop the "
      "active robot operation before starting {0}.",
      robot_operation_text(starting), robot_or_port, process_text(holder), user_text(holder_owner));
}

std::string held_foreign_lock_refusal(RobotOperation starting, const std::string& robot_or_port, uid_t owner,
                                      const std::string& path, std::optional<std::pair<pid_t, uid_t>> holder) {
  // An empty `holder` means that no process could be named, and the sentence then says so in place
  // of a pid and user.
  const std::string held_by = holder ? fmt::format("{} of {}", process_text(holder->first), user_text(holder->second))
                                     : std::string("a program this user cannot see");
  return fmt::format(
      "Failed to start {0}: {1} is in use by a program of another user: its lock file {2} belongs to {3}, and is held "
      "by {4}. Stop the active robot operation before starting {0}.",
      robot_operation_text(starting), robot_or_port, path, user_text(owner), held_by);
}

// `kind` is put in as it stands and must bring its own article, as in "a FIFO".
std::string planted_lock_refusal(RobotOperation starting, const std::string& robot_or_port, std::string_view kind,
                                 uid_t owner, const std::string& path) {
  return fmt::format(
      "Failed to start {0}: the lock file of {1} is {2} of {3}, not a lock file: {4}. Have its owner or the "
      "administrator remove it. Stop the active robot operation before starting {0}.",
      robot_operation_text(starting), robot_or_port, kind, user_text(owner), path);
}

std::string ending_program_refusal(RobotOperation starting, const std::string& robot_or_port) {
  return fmt::format(
      "Failed to start {0}: {1} is still in use by a program that was stopped and is ending. Stop the active robot "
      "operation before starting {0}.",
      robot_operation_text(starting), robot_or_port);
}

std::string unwatched_refusal(RobotOperation starting) {
  return fmt::format(
      "Failed to start {}: the studio's process watcher is not running, so nothing would stop this robot's programs "
      "should the studio die; try again in a moment.",
      robot_operation_text(starting));
}

// The sweep may run as soon as its thread exists. `sweeper_` is the last member, so the mutexes
// and the slot map it reads are already built.
RobotOperations::RobotOperations() : sweeper_([this] { forget_released(); }) {}

RobotOperations::~RobotOperations() = default;

void RobotOperations::use_data_dir(const fs::path& dir) { locks_.use_data_dir(dir); }

void RobotOperations::use_port_lock_dir(const fs::path& dir) { locks_.use_port_lock_dir(dir); }

// Lets go of ended operations' locks even if this program starts nothing more. Port claims are not
// touched here; the next start that names a port or an address clears the released ones.
void RobotOperations::forget_released() {
  std::vector<std::shared_ptr<Start::Slot>> slots;
  {
    // The slots are copied so that `mutex_` is free before any slot is locked; starts on other
    // robots need it to find their slot.
    std::lock_guard lock(mutex_);
    for (const auto& [robot, slot] : slots_) slots.push_back(slot);
  }
  // A slot a start holds is that start's to clean.
  std::vector<Holder> released;
  for (const auto& slot : slots) {
    // A Start may keep its slot for as long as its ending wait, and blocking on it would hold up
    // the sweep of the other robots. A skipped slot gets its turn in a later sweep.
    std::unique_lock lock(slot->mutex, std::try_to_lock);
    if (!lock) continue;
    // Moves the records still in use to the front and yields the released rest. Their order may
    // change, which matters only for which of several holders a refusal names.
    auto gone = std::ranges::partition(slot->holders, [](const Holder& h) { return h.holds() != RobotHold::Released; });
    std::move(gone.begin(), gone.end(), std::back_inserter(released));
    slot->holders.erase(gone.begin(), gone.end());
  }
  // The locks close here, with no slot held.
  released.clear();
}

std::expected<RobotOperations::Start, std::string> RobotOperations::begin(const std::string& nickname,
                                                                          RobotOperation operation, std::string source,
                                                                          Holds holds,
                                                                          std::chrono::milliseconds ending_wait) {
  return begin_robot(robot_key(nickname), nickname, operation, std::move(source), std::move(holds), {}, {},
                     ending_wait, std::nullopt);
}

std::expected<RobotOperations::Start, std::string> RobotOperations::begin(const std::string& nickname,
                                                                          RobotOperation operation, std::string source,
                                                                          Holds holds,
                                                                          const std::vector<std::string>& ports,
                                                                          std::chrono::milliseconds ending_wait) {
  return begin_robot(robot_key(nickname), nickname, operation, std::move(source), std::move(holds), ports, {},
                     ending_wait, std::nullopt);
}

std::expected<RobotOperations::Start, std::string> RobotOperations::begin(const std::string& nickname,
                                                                          RobotOperation operation, std::string source,
                                                                          Holds holds,
                                                                          const std::vector<std::string>& ports,
                                                                          std::string_view address,
                                                                          std::chrono::milliseconds ending_wait) {
  return begin_robot(robot_key(nickname), nickname, operation, std::move(source), std::move(holds), ports, address,
                     ending_wait, std::nullopt);
}

// Takes the key as given, without robot_key, so that a caller can pass one that no nickname
// yields. It claims no host address.
std::expected<RobotOperations::Start, std::string> RobotOperations::begin_on(
    std::string_view robot, const std::string& nickname, RobotOperation operation, std::string source, Holds holds,
    const std::vector<std::string>& ports, std::chrono::milliseconds ending_wait,
    std::optional<RobotOperation> stops_first) {
  return begin_robot(std::string(robot), nickname, operation, std::move(source), std::move(holds), ports, {},
                     ending_wait, stops_first);
}

// The one path behind all the `begin` forms. Locks are taken in the order slot, then
// `ports_mutex_` for short moments, then lock files. Each early return after the Start exists
// destroys it, which unlocks the slot and ends the claiming state.
std::expected<RobotOperations::Start, std::string> RobotOperations::begin_robot(
    const std::string& robot, const std::string& nickname, RobotOperation operation, std::string source, Holds holds,
    const std::vector<std::string>& ports, std::string_view address, std::chrono::milliseconds ending_wait,
    std::optional<RobotOperation> stops_first) {
  // Resolved before any lock: a link lookup must not hold up other robots' starts.
  std::vector<NamedPort> named;
  // "/dev/ttyACM0" and a bare "ttyACM0" pass, "../ttyACM0" is refused. One bad port refuses the
  // whole start, before anything is locked or recorded.
  for (const auto& port : ports) {
    std::string text = trim_unicode_whitespace(port);
    if (text.empty()) continue;
    // What a relative path names depends on the folder the program opens it from.
    if (!text.starts_with('/') && text.find('/') != std::string::npos)
      return std::unexpected(fmt::format(
          "Failed to start {0}: serial port {1} is not a device path. Stop the active robot operation before "
          "starting {0}.",
          robot_operation_text(operation), text));
    auto identities = serial_port_identities(text);
    named.push_back(NamedPort{std::move(text), std::move(identities)});
  }
  const std::string address_text = trim_unicode_whitespace(address);
  std::string address_identity;
  if (!address_text.empty()) {
    auto identity = robot_address_identity(address_text);
    // A spelling read here otherwise than by the robot program could drive one robot twice.
    if (!identity)
      return std::unexpected(fmt::format(
          "Failed to start {0}: the robot address {1} cannot be told apart from other spellings of it ({2}). Stop "
          "the active robot operation before starting {0}.",
          robot_operation_text(operation), address_text, identity.error()));
    address_identity = std::move(*identity);
  }
  // `mutex_` covers only the lookup, so waiting for one robot's slot does not block the others.
  // Slots are never removed from the map, so starts of one robot always meet on the same mutex.
  std::shared_ptr<Start::Slot> slot;
  {
    std::lock_guard lock(mutex_);
    auto& found = slots_[robot];
    if (!found) found = std::make_shared<Start::Slot>();
    slot = found;
  }
  // Waits here for another start of this robot to finish, and that time is not part of
  // `ending_wait`. A thread that still holds a Start for the robot must not come here again, as
  // the mutex is not recursive.
  Start start(slot);
  // One deadline for the slot, the ports and the lock files together: with 65 seconds allowed, 20
  // spent on the robot's own ending operation leave 45 for the rest.
  const auto deadline = std::chrono::steady_clock::now() + ending_wait;
  while (true) {
    // Operations that let go of the robot are forgotten here, so the list stays short.
    std::erase_if(slot->holders, [](const Holder& h) { return h.holds() == RobotHold::Released; });
    const Holder* ending = nullptr;
    for (const auto& held : slot->holders) {
      if (held.operation == operation && passes_own_kind(robot, operation)) continue;
      // With `stops_first` empty this is never equal, so nothing is passed over.
      if (held.operation == stops_first) continue;
      if (held.holds() == RobotHold::Running)
        return std::unexpected(robot_operation_refusal(operation, held.nickname, held.operation));
      // Also reached when the operation released the robot after the erase above; the next pass
      // then removes it. The pointer stays valid through this pass because the slot is locked and
      // the list is not changed.
      ending = &held;
    }
    if (!ending) break;
    // A stop under way ends by itself; the lock stays held so no other start slips in before.
    if (std::chrono::steady_clock::now() >= deadline)
      return std::unexpected(robot_operation_refusal(operation, ending->nickname, ending->operation));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // What the start shares with another robot's claim, as its refusal says.
  auto shared_with = [&](const PortClaim& claim) -> std::optional<std::string> {
    if (const NamedPort* shared = claim.shares(named))
      return serial_port_refusal(operation, shared->text, claim.nickname, claim.operation);
    if (!address_identity.empty() && claim.address == address_identity)
      return robot_address_refusal(operation, address_text, claim.nickname, claim.operation);
    return std::nullopt;
  };
  if (!named.empty() || !address_identity.empty()) {
    // The check and the claim happen under one hold of `ports_mutex_`, so two robots cannot both
    // find a port free. The mutex is let go during the sleep for the sake of other robots, while
    // this robot's slot stays locked.
    while (true) {
      {
        std::lock_guard lock(ports_mutex_);
        std::erase_if(port_claims_, [](const auto& claim) { return claim->hold() == RobotHold::Released; });
        std::optional<std::string> ending;
        for (const auto& claim : port_claims_) {
          // The robot's own operations are the rule above's.
          if (claim->robot == robot) continue;
          auto refusal = shared_with(*claim);
          if (!refusal) continue;
          // A running claim refuses at once, even if an earlier one in the list is only ending:
          // waiting for that one would not free the start.
          if (claim->hold() == RobotHold::Running) return std::unexpected(*refusal);
          ending = std::move(refusal);
        }
        if (!ending) {
          // A restart replaces its own earlier claim, matched by robot, kind and source. Claims
          // from another source stay beside the new one.
          std::erase_if(port_claims_, [&](const auto& claim) {
            return claim->robot == robot && claim->operation == operation && claim->source == source;
          });
          // Owned by `start` before the claim is listed, so whichever way this function is left,
          // the flag is lowered when the last Start goes.
          start.claiming_.flag = std::make_shared<std::atomic<bool>>(true);
          // `source` and `holds` are copied here, not moved, because the slot's record below needs
          // them too.
          auto claim = std::make_shared<PortClaim>(PortClaim{robot, trim_unicode_whitespace(nickname), operation, source,
                                                             {}, holds, start.claiming_.flag});
          for (const auto& port : named)
            claim->identities.insert(claim->identities.end(), port.identities.begin(), port.identities.end());
          claim->address = address_identity;
          port_claims_.push_back(std::move(claim));
          break;
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::unexpected(*ending);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // Two lists in step: `texts[i]` names the port of `identities[i]`. A port with two identities
  // puts its text in twice, and an identity already listed is skipped, since `take` expects
  // distinct ones.
  std::vector<std::string> texts, identities;
  for (const auto& port : named) {
    for (const auto& identity : port.identities) {
      if (std::ranges::find(identities, identity) != identities.end()) continue;
      texts.push_back(port.text);
      identities.push_back(identity);
    }
  }
  // Taken last, so a conflict inside this program is refused by naming the robot and operation
  // that hold it. This may wait until the deadline, with the slot locked but `ports_mutex_` free.
  auto locks = locks_.take(robot, trim_unicode_whitespace(nickname), operation, texts, identities, deadline,
                           address_text, address_identity);
  if (!locks) return std::unexpected(locks.error());
  // Both the Start and the record keep the locks: the Start to hand their descriptors to the
  // spawn, the record to hold them after the Start is gone.
  start.locks_ = *locks;
  // The earlier record of the same kind and source goes only now, so a start refused above leaves
  // it in place, and its locks are let go only once the new ones are held.
  std::erase_if(slot->holders, [&](const Holder& h) { return h.operation == operation && h.source == source; });
  slot->holders.push_back(
      Holder{operation, std::move(source), trim_unicode_whitespace(nickname), std::move(holds), std::move(*locks)});
  // Moved out, which empties the local claiming flag, so leaving this function does not clear it;
  // that happens when the caller drops the Start.
  return start;
}

// Every caller with the same application states shares one instance, which the one-operation rule
// depends on: separate instances would not see each other's slots and claims.
std::shared_ptr<RobotOperations> robot_operations(Application& app) {
  auto operations = app.states().obtain<RobotOperations>();
  if (auto dir = app.app_data_dir()) operations->use_data_dir(*dir);
  return operations;
}

}  // namespace studio
