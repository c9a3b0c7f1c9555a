#include "modules/control/services/session/robot_operations.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "common/file_io.hpp"
#include "common/sha256.hpp"
#include "common/text.hpp"
#include "common/unique_fd.hpp"
#include "core/application.hpp"

namespace studio {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Holder {
  RobotOperation operation;
  std::string source;
  std::string nickname;  // as its start named it, trimmed: refusals name the robot so
  RobotOperations::Holds holds;
  std::vector<std::shared_ptr<OperationLock>> locks;  // held while the operation holds the robot
};

constexpr auto kLockPoll = 50ms;
constexpr auto kSweepInterval = 200ms;

// The start time in /proc/<pid>/stat (clock ticks since boot): a pid with another start time
// is another process.
std::optional<unsigned long long> process_start_time(pid_t pid) {
  auto line = read_whole_file(fmt::format("/proc/{}/stat", pid));
  if (!line) return std::nullopt;
  auto close = line->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // After the command name: state is field 3, the start time field 22.
  const char* p = line->c_str() + close + 1;
  for (int field = 3; field < 22; ++field) {
    while (*p == ' ') ++p;
    while (*p && *p != ' ') ++p;
  }
  unsigned long long start = 0;
  if (std::sscanf(p, " %llu", &start) != 1) return std::nullopt;
  return start;
}

// Who wrote a lock file: "<pid> <start time>\n<robot as its start named it>".
struct LockOwner {
  pid_t pid = 0;
  unsigned long long start = 0;
  std::string name;
};

std::optional<LockOwner> read_owner(int fd) {
  char buffer[1024];
  ssize_t n = ::pread(fd, buffer, sizeof buffer - 1, 0);
  if (n <= 0) return std::nullopt;
  std::string text(buffer, static_cast<std::size_t>(n));
  LockOwner owner;
  int pid = 0;
  if (std::sscanf(text.c_str(), "%d %llu", &pid, &owner.start) != 2 || pid <= 0) return std::nullopt;
  owner.pid = pid;
  if (auto nl = text.find('\n'); nl != std::string::npos) owner.name = trim_unicode_whitespace(text.substr(nl + 1));
  return owner;
}

// Whether the program that wrote the lock still runs, and is not this one (what this program
// started and let go of may still be ending).
bool held_by_live_other(const LockOwner& owner) {
  if (owner.pid == ::getpid()) return false;
  auto start = process_start_time(owner.pid);
  return start && *start == owner.start;
}

std::string lock_name(std::string_view prefix, const std::string& identity) {
  return fmt::format("{}-{}.lock", prefix, sha256_hex(identity));
}

// A lock folder that is a folder and no planted link; created with `mode`.
bool usable_lock_dir(const fs::path& dir, mode_t mode) {
  std::error_code error;
  fs::create_directories(dir.parent_path(), error);
  if (::mkdir(dir.c_str(), mode) == 0) ::chmod(dir.c_str(), mode);
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  return ::access(dir.c_str(), W_OK | X_OK) == 0;
}

// Whether a start passes an operation of its own kind (the kind's own rule then says what
// happens): two calibrations, or two torque releases, would open the same serial ports; on the
// kiosk's arms only the host and its bridge pass.
bool passes_own_kind(std::string_view robot, RobotOperation operation) {
  if (operation == RobotOperation::Calibration) return false;
  return robot != kKioskArms || operation == RobotOperation::KioskHost;
}

// "a calibration" as what a robot runs: "arm's calibration".
std::string_view operation_noun(RobotOperation operation) {
  std::string_view text = robot_operation_text(operation);
  for (std::string_view article : {"a ", "an "})
    if (text.starts_with(article)) return text.substr(article.size());
  return text;
}

struct NamedPort {
  std::string text;      // as the start named it
  std::string identity;  // serial_port_identity
};

}  // namespace

struct RobotOperations::PortClaim {
  std::string robot;     // robot_key
  std::string nickname;  // as its start named it
  RobotOperation operation;
  std::string source;
  std::vector<std::string> identities;
  Holds holds;
  std::shared_ptr<std::atomic<bool>> claiming;  // set until its start has registered the operation

  RobotHold hold() const { return claiming->load() ? RobotHold::Running : holds(); }
  const NamedPort* shares(const std::vector<NamedPort>& ports) const {
    for (const auto& port : ports)
      if (std::ranges::find(identities, port.identity) != identities.end()) return &port;
    return nullptr;
  }
};

class OperationLock {
 public:
  explicit OperationLock(UniqueFd fd) : fd_(std::move(fd)) {}
  int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;  // closing it lets go, unless a process of the operation still holds it
};

struct RobotOperations::Start::Slot {
  std::mutex mutex;
  std::vector<Holder> holders;  // guarded by mutex
};

RobotOperations::Start::Start(std::shared_ptr<Slot> slot) : slot_(std::move(slot)), lock_(slot_->mutex) {}

std::vector<int> HeldLocks::fds() const {
  std::vector<int> fds;
  for (const auto& lock : locks_) fds.push_back(lock->fd());
  return fds;
}

std::string robot_key(const std::string& nickname) {
  std::string trimmed = trim_unicode_whitespace(nickname);
  std::size_t at = trimmed.find_first_not_of('@');
  return at == std::string::npos ? std::string() : trimmed.substr(at);
}

fs::path serial_port_lock_dir() {
  if (const char* dir = std::getenv("TANDRELL_LOCK_DIR"); dir && *dir) return dir;
  const fs::path shared = "/run/lock/halvex-studio";
  if (usable_lock_dir(shared, 01777)) return shared;
  std::error_code error;
  fs::path temp = fs::temp_directory_path(error);
  if (error) temp = "/tmp";
  return temp / fmt::format("halvex-studio-locks-{}", ::getuid());
}

std::string_view robot_operation_text(RobotOperation operation) {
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

std::string other_program_refusal(RobotOperation starting, const std::string& robot_or_port) {
  return fmt::format(
      "Failed to start {0}: {1} is in use by another program. Stop the active robot operation before starting {0}.",
      robot_operation_text(starting), robot_or_port);
}

std::string ending_program_refusal(RobotOperation starting, const std::string& robot_or_port) {
  return fmt::format(
      "Failed to start {0}: {1} is still in use by a program that was stopped and is ending. Stop the active robot "
      "operation before starting {0}.",
      robot_operation_text(starting), robot_or_port);
}

std::string serial_port_identity(const std::string& port) {
  // Only a path names a device; anything else ("COM5") is compared as written.
  if (!port.starts_with('/')) return port;
  std::error_code error;
  auto device = fs::canonical(port, error);
  if (!error) return device.string();
  // Not there (yet): "/dev/x/../ttyACM0" and "/dev/ttyACM0/" are still "/dev/ttyACM0".
  auto normal = fs::path(port).lexically_normal().string();
  while (normal.size() > 1 && normal.ends_with('/')) normal.pop_back();
  return normal;
}

RobotOperations::RobotOperations()
    : sweeper_([this](std::stop_token stop) {
        std::mutex mutex;
        std::condition_variable_any woken;
        while (!stop.stop_requested()) {
          {
            std::unique_lock lock(mutex);
            woken.wait_for(lock, stop, kSweepInterval, [] { return false; });
          }
          if (!stop.stop_requested()) forget_released();
        }
      }) {}

RobotOperations::~RobotOperations() {
  sweeper_.request_stop();
  if (sweeper_.joinable()) sweeper_.join();
}

void RobotOperations::use_data_dir(const fs::path& dir) {
  std::lock_guard lock(locks_mutex_);
  if (!robot_lock_dir_) robot_lock_dir_ = dir / "locks";
}

void RobotOperations::use_port_lock_dir(const fs::path& dir) {
  std::lock_guard lock(locks_mutex_);
  port_lock_dir_ = dir;
}

void RobotOperations::forget_released() {
  std::vector<std::shared_ptr<Start::Slot>> slots;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [robot, slot] : slots_) slots.push_back(slot);
  }
  // A slot a start holds is that start's to clean.
  std::vector<Holder> released;
  for (const auto& slot : slots) {
    std::unique_lock lock(slot->mutex, std::try_to_lock);
    if (!lock) continue;
    auto gone = std::ranges::partition(slot->holders, [](const Holder& h) { return h.holds() != RobotHold::Released; });
    std::move(gone.begin(), gone.end(), std::back_inserter(released));
    slot->holders.erase(gone.begin(), gone.end());
  }
  // The locks close here, with no slot held.
  released.clear();
}

std::expected<std::shared_ptr<OperationLock>, std::string> RobotOperations::take_lock(
    const fs::path& path, const std::string& name, const std::string& shown, RobotOperation operation,
    std::chrono::steady_clock::time_point deadline) {
  {
    std::lock_guard lock(locks_mutex_);
    if (auto held = locks_[path].lock()) return held;
  }
  // Never through a planted link: the lock folder may be shared by every user.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd.valid())
    return std::unexpected(fmt::format("Failed to start {}: cannot open the lock file {}: {}",
                                       robot_operation_text(operation), path.string(), os_error_text(errno)));
  ::fchmod(fd.get(), 0666);
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK)
      return std::unexpected(fmt::format("Failed to start {}: cannot lock {}: {}", robot_operation_text(operation),
                                         path.string(), os_error_text(errno)));
    auto owner = read_owner(fd.get());
    const std::string named = owner && !owner->name.empty() && shown.empty() ? owner->name : name;
    const std::string what = shown.empty() ? named : shown;
    if (owner && held_by_live_other(*owner)) return std::unexpected(other_program_refusal(operation, what));
    // The program that held it is gone; what it ran is ending and lets go when it has.
    if (std::chrono::steady_clock::now() >= deadline) return std::unexpected(ending_program_refusal(operation, what));
    std::this_thread::sleep_for(kLockPoll);
  }
  const std::string owner = fmt::format("{} {}\n{}\n", ::getpid(), process_start_time(::getpid()).value_or(0), name);
  if (::ftruncate(fd.get(), 0) == 0) (void)!::pwrite(fd.get(), owner.data(), owner.size(), 0);
  auto held = std::make_shared<OperationLock>(std::move(fd));
  std::lock_guard lock(locks_mutex_);
  // Another start of this program may have taken it meanwhile (it would have waited for us).
  auto& slot = locks_[path];
  if (auto other = slot.lock()) return other;
  slot = held;
  return held;
}

std::expected<std::vector<std::shared_ptr<OperationLock>>, std::string> RobotOperations::take_locks(
    const std::string& robot, const std::string& nickname, RobotOperation operation,
    const std::vector<std::string>& port_texts, const std::vector<std::string>& port_identities,
    std::chrono::steady_clock::time_point deadline) {
  std::optional<fs::path> robot_dir;
  fs::path port_dir;
  {
    std::lock_guard lock(locks_mutex_);
    robot_dir = robot_lock_dir_;
    port_dir = port_lock_dir_ ? *port_lock_dir_ : serial_port_lock_dir();
    std::erase_if(locks_, [](const auto& entry) { return entry.second.expired(); });
  }
  std::vector<std::shared_ptr<OperationLock>> locks;
  if (robot_dir) {
    if (!usable_lock_dir(*robot_dir, 0700))
      return std::unexpected(fmt::format("Failed to start {}: cannot use the lock folder {}",
                                         robot_operation_text(operation), robot_dir->string()));
    auto lock = take_lock(*robot_dir / lock_name("robot", robot), nickname, {}, operation, deadline);
    if (!lock) return std::unexpected(lock.error());
    locks.push_back(std::move(*lock));
  }
  if (!port_identities.empty() && !usable_lock_dir(port_dir, port_lock_dir_ ? 0700 : 01777))
    return std::unexpected(fmt::format("Failed to start {}: cannot use the lock folder {}",
                                       robot_operation_text(operation), port_dir.string()));
  for (std::size_t i = 0; i < port_identities.size(); ++i) {
    auto lock = take_lock(port_dir / lock_name("port", port_identities[i]), nickname, "serial port " + port_texts[i],
                          operation, deadline);
    if (!lock) return std::unexpected(lock.error());
    if (std::ranges::find(locks, *lock) == locks.end()) locks.push_back(std::move(*lock));
  }
  return locks;
}

std::expected<RobotOperations::Start, std::string> RobotOperations::begin(const std::string& nickname,
                                                                          RobotOperation operation, std::string source,
                                                                          Holds holds,
                                                                          std::chrono::milliseconds ending_wait) {
  return begin_on(robot_key(nickname), nickname, operation, std::move(source), std::move(holds), {}, ending_wait);
}

std::expected<RobotOperations::Start, std::string> RobotOperations::begin(const std::string& nickname,
                                                                          RobotOperation operation, std::string source,
                                                                          Holds holds,
                                                                          const std::vector<std::string>& ports,
                                                                          std::chrono::milliseconds ending_wait) {
  return begin_on(robot_key(nickname), nickname, operation, std::move(source), std::move(holds), ports, ending_wait);
}

std::expected<RobotOperations::Start, std::string> RobotOperations::begin_on(
    std::string_view robot_id, const std::string& nickname, RobotOperation operation, std::string source, Holds holds,
    const std::vector<std::string>& ports, std::chrono::milliseconds ending_wait,
    std::optional<RobotOperation> stops_first) {
  // Resolved before any lock: a link lookup must not hold up other robots' starts.
  std::vector<NamedPort> named;
  for (const auto& port : ports) {
    std::string text = trim_unicode_whitespace(port);
    if (text.empty()) continue;
    // What a relative path names depends on the folder the program opens it from.
    if (!text.starts_with('/') && text.find('/') != std::string::npos)
      return std::unexpected(fmt::format(
          "Failed to start {0}: serial port {1} is not a device path. Stop the active robot operation before "
          "starting {0}.",
          robot_operation_text(operation), text));
    std::string identity = serial_port_identity(text);
    named.push_back(NamedPort{std::move(text), std::move(identity)});
  }
  const std::string robot(robot_id);
  std::shared_ptr<Start::Slot> slot;
  {
    std::lock_guard lock(mutex_);
    auto& found = slots_[robot];
    if (!found) found = std::make_shared<Start::Slot>();
    slot = found;
  }
  Start start(slot);
  const auto deadline = std::chrono::steady_clock::now() + ending_wait;
  while (true) {
    // Operations that let go of the robot are forgotten here, so the list stays short.
    std::erase_if(slot->holders, [](const Holder& h) { return h.holds() == RobotHold::Released; });
    const Holder* ending = nullptr;
    for (const auto& held : slot->holders) {
      if (held.operation == operation && passes_own_kind(robot, operation)) continue;
      if (held.operation == stops_first) continue;
      if (held.holds() == RobotHold::Running)
        return std::unexpected(robot_operation_refusal(operation, held.nickname, held.operation));
      ending = &held;
    }
    if (!ending) break;
    // A stop under way ends by itself; the lock stays held so no other start slips in before.
    if (std::chrono::steady_clock::now() >= deadline)
      return std::unexpected(robot_operation_refusal(operation, ending->nickname, ending->operation));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!named.empty()) {
    while (true) {
      {
        std::lock_guard lock(ports_mutex_);
        std::erase_if(port_claims_, [](const auto& claim) { return claim->hold() == RobotHold::Released; });
        const PortClaim* ending = nullptr;
        const NamedPort* ending_port = nullptr;
        for (const auto& claim : port_claims_) {
          // The robot's own operations are the rule above's.
          if (claim->robot == robot) continue;
          const NamedPort* shared = claim->shares(named);
          if (!shared) continue;
          if (claim->hold() == RobotHold::Running)
            return std::unexpected(serial_port_refusal(operation, shared->text, claim->nickname, claim->operation));
          ending = claim.get();
          ending_port = shared;
        }
        if (!ending) {
          std::erase_if(port_claims_, [&](const auto& claim) {
            return claim->robot == robot && claim->operation == operation && claim->source == source;
          });
          start.claiming_.flag = std::make_shared<std::atomic<bool>>(true);
          auto claim = std::make_shared<PortClaim>(PortClaim{robot, trim_unicode_whitespace(nickname), operation, source,
                                                             {}, holds, start.claiming_.flag});
          for (const auto& port : named) claim->identities.push_back(port.identity);
          port_claims_.push_back(std::move(claim));
          break;
        }
        if (std::chrono::steady_clock::now() >= deadline)
          return std::unexpected(
              serial_port_refusal(operation, ending_port->text, ending->nickname, ending->operation));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  std::vector<std::string> texts, identities;
  for (const auto& port : named) {
    if (std::ranges::find(identities, port.identity) != identities.end()) continue;
    texts.push_back(port.text);
    identities.push_back(port.identity);
  }
  auto locks = take_locks(robot, trim_unicode_whitespace(nickname), operation, texts, identities, deadline);
  if (!locks) return std::unexpected(locks.error());
  start.locks_.locks_ = *locks;
  std::erase_if(slot->holders, [&](const Holder& h) { return h.operation == operation && h.source == source; });
  slot->holders.push_back(
      Holder{operation, std::move(source), trim_unicode_whitespace(nickname), std::move(holds), std::move(*locks)});
  return start;
}

std::shared_ptr<RobotOperations> robot_operations(Application& app) {
  auto operations = app.states().obtain<RobotOperations>();
  if (auto dir = app.app_data_dir()) operations->use_data_dir(*dir);
  return operations;
}

}  // namespace studio
