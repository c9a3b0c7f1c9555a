#include "modules/control/services/session/robot_locks.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "common/file_io.hpp"
#include "common/sha256.hpp"
#include "common/text.hpp"
#include "common/unique_fd.hpp"
#include "modules/control/services/session/robot_operations.hpp"
#include "services/process/marked_processes.hpp"
#include "services/process/orphan_watch.hpp"

namespace studio {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kLockPoll = 50ms;
constexpr auto kSweepInterval = 200ms;
// How many looks in a row may find no holder of a held lock before it counts as someone else's.
constexpr int kUnseenLooks = 10;
// How often a start takes the file at a lock's name again, past its bound, when the one it
// locked was removed or replaced meanwhile.
constexpr int kReplacedTries = 3;

// The start time in /proc/<pid>/stat (clock ticks since boot): a pid with another start time
// is another process. None for a process that has ended but was not reaped: a killed program
// whose parent never reaps it (a container's first process) is gone all the same.
std::optional<unsigned long long> process_start_time(pid_t pid) {
  auto line = read_process_file(fmt::format("/proc/{}/stat", pid));
  if (!line) return std::nullopt;
  auto close = line->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // After the command name: state is field 3, the start time field 22.
  const char* p = line->c_str() + close + 1;
  char state = 0;
  if (std::sscanf(p, " %c", &state) != 1 || state == 'Z' || state == 'X') return std::nullopt;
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

// Whether the program that wrote the lock has ended, so what holds the lock now is an operation
// of its that is ending. A record naming this program is no such thing: what this program let
// go of holds no lock of its.
bool written_by_ended_program(const LockOwner& owner) {
  if (owner.pid == ::getpid()) return false;
  auto start = process_start_time(owner.pid);
  return !start || *start != owner.start;
}

// The other processes that have the file open at `fd` and that this user may look into.
std::optional<std::vector<pid_t>> processes_holding(int fd) {
  struct stat lock;
  if (::fstat(fd, &lock) != 0) return std::nullopt;
  std::vector<pid_t> holders;
  const pid_t self = ::getpid();
  std::error_code error;
  for (const auto& process : fs::directory_iterator("/proc", error)) {
    const std::string name = process.path().filename().string();
    if (name.empty() || !std::ranges::all_of(name, [](char c) { return c >= '0' && c <= '9'; })) continue;
    const pid_t pid = static_cast<pid_t>(std::strtol(name.c_str(), nullptr, 10));
    if (pid == self) continue;
    // Stepped with an error code: a process that ends while its descriptors are listed fails
    // the next step, and has gone.
    std::error_code unreadable;
    for (fs::directory_iterator entry(process.path() / "fd", unreadable), end; !unreadable && entry != end;
         entry.increment(unreadable)) {
      struct stat st;
      if (::stat(entry->path().c_str(), &st) == 0 && st.st_dev == lock.st_dev && st.st_ino == lock.st_ino) {
        holders.push_back(pid);
        break;
      }
    }
  }
  return holders;
}

// Whether a lock file whose record names this program is held by an owner here now: another
// part of this program, or a process that is none of this program's operations. What those
// operations left lets go by itself: the watcher's copies (on their way to it in its socket,
// or held until it has seen the child end, a moment after this program has) and a process of an
// operation still ending (it carries this program's marker).
bool held_by_an_owner_here_now(int fd) {
  struct stat lock;
  if (::fstat(fd, &lock) != 0) return true;
  auto same_file = [&](const fs::path& link) {
    struct stat st;
    return ::stat(link.c_str(), &st) == 0 && st.st_dev == lock.st_dev && st.st_ino == lock.st_ino;
  };
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", error))
    if (entry.path().filename() != std::to_string(fd) && same_file(entry.path())) return true;
  const auto watcher = orphan_watcher_pid();
  const auto marker = orphan_watch_marker(0);
  if (!marker) return true;
  const std::string prefix = marker->substr(0, marker->rfind('/') + 1);
  auto holders = processes_holding(fd);
  if (!holders) return true;
  return std::ranges::any_of(*holders, [&](pid_t pid) { return pid != watcher && !marked_serial(pid, prefix); });
}

// The effective uid `pid` runs as, from its status: /proc/<pid> itself reads as root's for a
// process that made itself undumpable, which any process may.
std::optional<uid_t> process_uid(pid_t pid) {
  auto status = read_process_file(fmt::format("/proc/{}/status", pid));
  if (!status) return std::nullopt;
  const auto at = status->find("\nUid:");
  unsigned real = 0, effective = 0;
  if (at == std::string::npos || std::sscanf(status->c_str() + at + 5, "%u %u", &real, &effective) != 2)
    return std::nullopt;
  return static_cast<uid_t>(effective);
}

// Whether `pid` runs this program's executable (a studio's watcher does, whoever started it).
bool runs_this_program(pid_t pid) {
  struct stat mine, theirs;
  return ::stat("/proc/self/exe", &mine) == 0 && ::stat(fmt::format("/proc/{}/exe", pid).c_str(), &theirs) == 0 &&
         mine.st_dev == theirs.st_dev && mine.st_ino == theirs.st_ino;
}

// The process that took the flock on `file` as the kernel lists it, when it still runs: a lock
// whose taker has ended (inherited by what it started) is not listed.
std::optional<pid_t> flock_taker(const struct stat& file) {
  auto listing = read_process_file("/proc/locks");
  if (!listing) return std::nullopt;
  std::istringstream lines(*listing);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("->") != std::string::npos || line.find(" FLOCK ") == std::string::npos) continue;
    std::istringstream fields(line);
    std::string id, type, advisory, mode, where;
    long pid = 0;
    if (!(fields >> id >> type >> advisory >> mode >> pid >> where) || pid <= 0) continue;
    unsigned major_number = 0, minor_number = 0;
    unsigned long long inode = 0;
    if (std::sscanf(where.c_str(), "%x:%x:%llu", &major_number, &minor_number, &inode) != 3) continue;
    if (major_number == major(file.st_dev) && minor_number == minor(file.st_dev) && inode == file.st_ino)
      return static_cast<pid_t>(pid);
  }
  return std::nullopt;
}

enum class Holder { Studios, Foreign, Leaving };

// Whose `pid` is, by what its user cannot forge: a studio's when it runs as this user or root
// (a studio's operations do, also once that studio has ended) or runs this program's executable
// (a studio's watcher, which keeps copies of the locks until the operation's processes have
// ended). Its environment and arguments say nothing: any process may name itself a studio's
// there. One that has gone, or goes while it is read, is leaving.
Holder holder_kind(pid_t pid) {
  if (!process_start_time(pid)) return Holder::Leaving;
  const auto uid = process_uid(pid);
  if (!uid) return Holder::Leaving;
  if (*uid == ::geteuid() || *uid == 0 || runs_this_program(pid)) return Holder::Studios;
  return process_start_time(pid) ? Holder::Foreign : Holder::Leaving;
}

// Whether what holds a lock whose record names an ended program is that program's operation,
// still ending: every holder this user can see is a studio's, and one stays. A holder that is
// no studio's (anyone may open a lock file and keep a record in it) is here now, and is named.
// Unseen: no holder stays in sight, the last one on its way out (its lock not let go of yet) or
// one this user may not look into; the kernel's list of locks still names the taker of a lock
// it took itself.
enum class Holders { Studios, Foreign, Unseen };
struct HoldersFound {
  Holders kind = Holders::Unseen;
  pid_t foreign = 0;
  uid_t foreign_owner = 0;
};
HoldersFound holders_of_ended_programs_lock(int fd, pid_t writer) {
  HoldersFound found;
  auto holders = processes_holding(fd);
  if (!holders) return {Holders::Foreign};
  struct stat file;
  if (::fstat(fd, &file) == 0)
    if (auto taker = flock_taker(file); taker && *taker != writer && *taker != ::getpid() &&
                                        std::ranges::find(*holders, *taker) == holders->end())
      holders->push_back(*taker);
  for (pid_t pid : *holders) {
    const Holder kind = holder_kind(pid);
    if (kind == Holder::Foreign) {
      if (auto uid = process_uid(pid)) return {Holders::Foreign, pid, *uid};
      continue;  // gone since
    }
    if (kind == Holder::Studios) found.kind = Holders::Studios;
  }
  return found;
}

bool written_by_this_program(const LockOwner& owner) {
  return owner.pid == ::getpid() && process_start_time(owner.pid) == owner.start;
}

std::string lock_name(std::string_view prefix, const std::string& identity) {
  return fmt::format("{}-{}.lock", prefix, sha256_hex(identity));
}

// Shared by every user of the machine, as /run/lock is.
// Made on first use: a start may come before this file's statics are (a program run from a
// static initializer, as the process tests run theirs).
const fs::path& run_lock_dir() {
  static const fs::path dir = "/run/lock";
  return dir;
}
const fs::path& shared_lock_dir() {
  static const fs::path dir = run_lock_dir() / "halvex-studio";
  return dir;
}

// Why a lock folder cannot keep two programs off one robot, or nothing. A missing one is made:
// the shared one open to every user and sticky (each may remove only their own files), any
// other one this user's alone. A link in its place is not followed, and a folder whose locks
// others may replace holds nothing: one that is neither root's nor this user's, one others may
// write in without the sticky bit, or the shared one in a /run/lock others may rename it away
// from (/run/lock is trusted only when root owns it and it is sticky or only root may write in it).
std::optional<std::string> lock_dir_distrust(const fs::path& dir) {
  const bool shared = dir == shared_lock_dir();
  const mode_t mode = shared ? 01777 : 0700;
  std::error_code error;
  if (!shared) fs::create_directories(dir.parent_path(), error);
  const int made = ::mkdir(dir.c_str(), mode) == 0 ? 0 : errno;
  if (made == 0) ::chmod(dir.c_str(), mode);
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) return fmt::format("it cannot be made: {}", os_error_text(made ? made : errno));
  if (S_ISLNK(st.st_mode)) return "it is a link";
  if (S_ISREG(st.st_mode)) return "it is a file";
  if (!S_ISDIR(st.st_mode)) return "it is not a folder";
  auto replaceable = [](const struct stat& folder) { return (folder.st_mode & (S_IWGRP | S_IWOTH)) && !(folder.st_mode & S_ISVTX); };
  // Its owner may remove every lock in it, sticky or not.
  if (st.st_uid != ::geteuid() && st.st_uid != 0) return "it belongs to another user";
  if (replaceable(st)) return "other users can replace the locks in it";
  // Others could rename the shared folder away, locks and all, were /run/lock open to them.
  struct stat parent;
  const fs::path& above = run_lock_dir();
  if (shared && ::stat(above.c_str(), &parent) == 0) {
    if (parent.st_uid != 0) return fmt::format("{}, the folder it is in, belongs to another user", above.string());
    if (replaceable(parent)) return fmt::format("other users can rename it away from {}", above.string());
  }
  if (::access(dir.c_str(), W_OK | X_OK) != 0) return "this user cannot write in it";
  return std::nullopt;
}

// Whether `path` names the file open at `fd`.
bool names_file(const fs::path& path, int fd) {
  struct stat open_file, named;
  return ::fstat(fd, &open_file) == 0 && ::lstat(path.c_str(), &named) == 0 && open_file.st_dev == named.st_dev &&
         open_file.st_ino == named.st_ino;
}

// "a link", "a FIFO", ... for what is at a lock file's name.
std::string_view kind_text(mode_t mode) {
  if (S_ISLNK(mode)) return "a link";
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device node";
  return "not a regular file";
}

// Whether a program holds the lock file at `fd` (also where this user cannot tell: a file it
// cannot open, of which the kernel lists no taker), with the holder and its user where this
// user can see them. A shared probe meets an exclusive holder and keeps no one out for longer.
struct HeldBy {
  std::optional<std::pair<pid_t, uid_t>> holder;
};
std::optional<HeldBy> held_by(const UniqueFd& fd, const struct stat& file) {
  std::optional<pid_t> pid;
  if (fd.valid()) {
    if (::flock(fd.get(), LOCK_SH | LOCK_NB) == 0) {
      ::flock(fd.get(), LOCK_UN);
      return std::nullopt;
    }
    if (auto seen = processes_holding(fd.get()); seen && !seen->empty()) pid = seen->front();
  }
  if (!pid) pid = flock_taker(file);
  HeldBy held;
  if (pid)
    if (auto uid = process_uid(*pid)) held.holder = std::pair{*pid, *uid};
  return held;
}

// The lock file at `path`, made if missing. Only a file that root or this user owns is used: any
// other owner may remove it while it is held, and a start after that would take a new one.
// Never through a planted link, nor blocking on what is no lock file: the lock folder may be
// shared by every user. Root's files are open to every user, so each names itself in them.
std::expected<UniqueFd, std::string> open_lock_file(const fs::path& path, RobotOperation operation,
                                                   const std::string& shown) {
  constexpr int kFlags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  const bool root = ::geteuid() == 0;
  while (true) {
    bool made = false;
    UniqueFd fd(::open(path.c_str(), kFlags));
    if (!fd.valid() && errno == ENOENT) {
      fd = UniqueFd(::open(path.c_str(), kFlags | O_CREAT | O_EXCL, 0600));
      if (!fd.valid() && errno == EEXIST) continue;
      made = fd.valid();
    }
    // A file of root's this user may only read still holds the lock.
    if (!fd.valid() && errno == EACCES) fd = UniqueFd(::open(path.c_str(), (kFlags & ~O_RDWR) | O_RDONLY));
    const int open_error = errno;
    struct stat st;
    if (fd.valid() ? ::fstat(fd.get(), &st) != 0 : ::lstat(path.c_str(), &st) != 0) {
      if (fd.valid() || open_error != ENOENT)
        return std::unexpected(fmt::format("Failed to start {}: cannot open the lock file {}: {}",
                                           robot_operation_text(operation), path.string(), os_error_text(open_error)));
      continue;  // removed since it was seen
    }
    // Something that is no lock file at its name (a folder, a link, a pipe) was put there by
    // its owner: named, with what it is, so that they or the administrator can remove it.
    if (!S_ISREG(st.st_mode))
      return std::unexpected(planted_lock_refusal(operation, shown, kind_text(st.st_mode), st.st_uid, path.string()));
    if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
      // Only a file no program holds may be named as one to remove: removing a held one lets a
      // second program take the port beside the first.
      if (auto held = held_by(fd, st))
        return std::unexpected(held_foreign_lock_refusal(operation, shown, st.st_uid, path.string(), held->holder));
      return std::unexpected(foreign_lock_refusal(operation, shown, st.st_uid, path.string()));
    }
    if (!fd.valid())
      return std::unexpected(fmt::format("Failed to start {}: cannot open the lock file {}: {}",
                                         robot_operation_text(operation), path.string(), os_error_text(open_error)));
    if (made || st.st_uid == ::geteuid()) ::fchmod(fd.get(), root ? 0666 : 0644);
    return fd;
  }
}

}  // namespace

class OperationLock {
 public:
  explicit OperationLock(UniqueFd fd) : fd_(std::move(fd)) {}
  int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;  // closing it lets go, unless a process of the operation still holds it
};

std::vector<int> HeldLocks::fds() const {
  std::vector<int> fds;
  for (const auto& lock : locks_) fds.push_back(lock->fd());
  return fds;
}

fs::path serial_port_lock_dir() {
  if (const char* dir = std::getenv("TANDRELL_LOCK_DIR"); dir && *dir) return dir;
  // What sits at the shared name is used or refused, never passed by, whether or not this user
  // may write in /run/lock: a studio that went elsewhere would not see the locks of the
  // studios that did not. Only where nothing is there and none can be made does a studio keep
  // its locks apart.
  struct stat st;
  const fs::path& shared = shared_lock_dir();
  if (::lstat(shared.c_str(), &st) == 0) return shared;
  if (::mkdir(shared.c_str(), 01777) == 0) {
    ::chmod(shared.c_str(), 01777);
    return shared;
  }
  if (errno == EEXIST) return shared;
  // Not under the temp folder: this user's studios meet here whatever their TMPDIR.
  const fs::path own = fmt::format("/tmp/halvex-studio-locks-{}", ::getuid());
  static std::once_flag told;
  std::call_once(told, [&] {
    std::cerr << fmt::format("{} is missing or not writable: the serial port locks are kept in {}, where only this "
                             "user's studios see them\n",
                             run_lock_dir().string(), own.string())
              << std::flush;
  });
  return own;
}

void RobotLocks::use_data_dir(const fs::path& dir) {
  std::lock_guard lock(mutex_);
  if (!robot_lock_dir_) robot_lock_dir_ = dir / "locks";
}

void RobotLocks::use_port_lock_dir(const fs::path& dir) {
  std::lock_guard lock(mutex_);
  port_lock_dir_ = dir;
}

std::expected<std::shared_ptr<OperationLock>, std::string> RobotLocks::take_lock(
    const fs::path& path, const std::string& name, const std::string& shown, RobotOperation operation,
    std::chrono::steady_clock::time_point deadline) {
  {
    std::lock_guard lock(mutex_);
    if (auto held = locks_[path].lock()) return held;
  }
  const std::string what_shown = shown.empty() ? name : shown;
  UniqueFd fd;
  int replaced = 0;  // files found removed or replaced once locked
  while (true) {
    auto opened = open_lock_file(path, operation, what_shown);
    if (!opened) return std::unexpected(opened.error());
    fd = std::move(*opened);
    int unseen = 0;  // looks in a row that saw no holder of an ended program's lock
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EINTR) continue;
      if (errno != EWOULDBLOCK)
        return std::unexpected(fmt::format("Failed to start {}: cannot lock {}: {}", robot_operation_text(operation),
                                           path.string(), os_error_text(errno)));
      auto owner = read_owner(fd.get());
      const std::string named = owner && !owner->name.empty() && shown.empty() ? owner->name : name;
      const std::string what = shown.empty() ? named : shown;
      // Only an operation of a program that has ended, or one of this program's that is ending,
      // lets go by itself; a record that names neither (empty, unreadable, a live program) or a
      // holder that is no studio's is an owner who is here now.
      bool ending = false;
      if (owner && written_by_ended_program(*owner)) {
        const HoldersFound holders = holders_of_ended_programs_lock(fd.get(), owner->pid);
        if (holders.kind == Holders::Foreign && holders.foreign != 0)
          return std::unexpected(foreign_holder_refusal(operation, what, holders.foreign, holders.foreign_owner));
        unseen = holders.kind == Holders::Unseen ? unseen + 1 : 0;
        ending = holders.kind == Holders::Studios || (holders.kind == Holders::Unseen && unseen <= kUnseenLooks);
      } else if (owner && written_by_this_program(*owner)) {
        ending = !held_by_an_owner_here_now(fd.get());
      }
      if (!ending) return std::unexpected(other_program_refusal(operation, what));
      if (std::chrono::steady_clock::now() >= deadline) return std::unexpected(ending_program_refusal(operation, what));
      std::this_thread::sleep_for(kLockPoll);
    }
    // A file removed (or replaced) before it was locked holds nothing: the next start makes a
    // new one at the name. What the name names now is taken instead.
    if (names_file(path, fd.get())) break;
    if (++replaced > kReplacedTries && std::chrono::steady_clock::now() >= deadline)
      return std::unexpected(other_program_refusal(operation, what_shown));
  }
  const std::string owner = fmt::format("{} {}\n{}\n", ::getpid(), process_start_time(::getpid()).value_or(0), name);
  if (::ftruncate(fd.get(), 0) == 0) (void)!::pwrite(fd.get(), owner.data(), owner.size(), 0);
  auto held = std::make_shared<OperationLock>(std::move(fd));
  std::lock_guard lock(mutex_);
  // Another start of this program may have taken it meanwhile (it would have waited for us).
  auto& slot = locks_[path];
  if (auto other = slot.lock()) return other;
  slot = held;
  return held;
}

std::expected<HeldLocks, std::string> RobotLocks::take(const std::string& robot, const std::string& nickname,
                                                      RobotOperation operation,
                                                      const std::vector<std::string>& port_texts,
                                                      const std::vector<std::string>& port_identities,
                                                      std::chrono::steady_clock::time_point deadline,
                                                      const std::string& address_text,
                                                      const std::string& address_identity) {
  // Every robot start takes its hold here, so none slips past: a robot program started while
  // no watcher runs would keep driving the arms after a death of the program.
  if (orphan_watch_lost()) return std::unexpected(unwatched_refusal(operation));
  std::optional<fs::path> robot_dir;
  fs::path port_dir;
  {
    std::lock_guard lock(mutex_);
    robot_dir = robot_lock_dir_;
    port_dir = port_lock_dir_ ? *port_lock_dir_ : serial_port_lock_dir();
    std::erase_if(locks_, [](const auto& entry) { return entry.second.expired(); });
  }
  HeldLocks held;
  auto& locks = held.locks_;
  if (robot_dir) {
    if (auto distrust = lock_dir_distrust(*robot_dir))
      return std::unexpected(fmt::format("Failed to start {}: cannot use the lock folder {} ({})",
                                         robot_operation_text(operation), robot_dir->string(), *distrust));
    auto lock = take_lock(*robot_dir / lock_name("robot", robot), nickname, {}, operation, deadline);
    if (!lock) return std::unexpected(lock.error());
    locks.push_back(std::move(*lock));
  }
  if (!port_identities.empty() || !address_identity.empty())
    if (auto distrust = lock_dir_distrust(port_dir))
      return std::unexpected(fmt::format(
          "Failed to start {0}: the serial port lock folder {1} is not a folder this studio can trust ({2}). Remove "
          "it, or have the administrator make it (owned by root, mode 1777). Stop the active robot operation before "
          "starting {0}.",
          robot_operation_text(operation), port_dir.string(), *distrust));
  for (std::size_t i = 0; i < port_identities.size(); ++i) {
    auto lock = take_lock(port_dir / lock_name("port", port_identities[i]), nickname, "serial port " + port_texts[i],
                          operation, deadline);
    if (!lock) return std::unexpected(lock.error());
    if (std::ranges::find(locks, *lock) == locks.end()) locks.push_back(std::move(*lock));
  }
  if (!address_identity.empty()) {
    auto lock = take_lock(port_dir / lock_name("address", address_identity), nickname, "the robot at " + address_text,
                          operation, deadline);
    if (!lock) return std::unexpected(lock.error());
    locks.push_back(std::move(*lock));
  }
  return held;
}

LockSweeper::LockSweeper(std::function<void()> release)
    : thread_([release = std::move(release)](std::stop_token stop) {
        std::mutex mutex;
        std::condition_variable_any woken;
        while (!stop.stop_requested()) {
          {
            std::unique_lock lock(mutex);
            woken.wait_for(lock, stop, kSweepInterval, [] { return false; });
          }
          if (!stop.stop_requested()) release();
        }
      }) {}

}  // namespace studio
