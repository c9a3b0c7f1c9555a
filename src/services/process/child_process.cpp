#include "services/process/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "common/file_io.hpp"
#include "common/text.hpp"
#include "core/owned_threads.hpp"
#include "services/process/marked_processes.hpp"
#include "services/process/orphan_watch.hpp"
#include "services/process/pipe_holders.hpp"

extern char** environ;

namespace studio {

struct ChildProcess::State {
  pid_t pid = 0;
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::optional<ExitStatus> status;
  // True once no child of ours is left in the group: the group id may then be reused.
  bool group_done = false;
  // Descendants recorded for a stop; those that left the group are reached through these.
  std::vector<PinnedProcess> tree;
  // The output pipes the child was given: whoever still holds one once its parent is gone
  // (a helper in a session of its own, adopted by us) is of this child's tree.
  std::vector<PipeId> output_pipes;
  // The spawn's serial: whatever carries its marker (orphan_watch.hpp) is of its tree, also a
  // helper that left it before it could be recorded.
  std::uint64_t serial = 0;
  std::chrono::steady_clock::time_point last_marked_look{};
};

namespace {

// How often tree_running looks at the whole process list again while the tree runs.
constexpr auto kTreeLookInterval = std::chrono::milliseconds(200);

std::mutex registry_mutex;
std::unordered_map<pid_t, std::weak_ptr<ChildProcess::State>>& registry() {
  static std::unordered_map<pid_t, std::weak_ptr<ChildProcess::State>> table;
  return table;
}
// Guarded by registry_mutex: the groups whose waiter still runs. Their members are the
// waiter's to reap, never the orphan reaper's.
std::unordered_set<pid_t>& waited_groups() {
  static std::unordered_set<pid_t> groups;
  return groups;
}

// The live state of one of our registered children, if `pid` is one.
std::shared_ptr<ChildProcess::State> registered_state(std::uint32_t pid) {
  std::lock_guard lock(registry_mutex);
  auto it = registry().find(static_cast<pid_t>(pid));
  return it == registry().end() ? nullptr : it->second.lock();
}
// Held shared from a spawn until its child is registered, exclusively by the orphan reaper:
// a child that ends at once is never taken for an orphan before its waiter exists.
std::shared_mutex& spawning() {
  static std::shared_mutex mutex;
  return mutex;
}

ExitStatus decode_wait_status(int raw) {
  ExitStatus s;
  if (WIFEXITED(raw)) s.code = WEXITSTATUS(raw);
  else if (WIFSIGNALED(raw)) s.signal = WTERMSIG(raw);
  return s;
}

// The waiters of our children, joined at exit.
OwnedThreads& waiters() {
  static OwnedThreads threads;
  return threads;
}

// How often a waiter looks for members of the group other than the leader, and for the exit.
constexpr int kWaiterPollMs = 50;

// The one waiter of a child. Waiting on the process group instead of the pid also reaps
// descendants that were orphaned into it (we are their subreaper), so a killed tree leaves no
// zombies behind; the loop ends when no child of ours is left in the group. An exited child
// is first only looked at; it is reaped with the state locked, so whoever signals under that
// lock never reaches a pid that was already freed for reuse. The wait itself is a poll on the
// leader's pidfd (the leader's end is seen at once) so that the waiter can end at exit.
void wait_for_group(std::shared_ptr<ChildProcess::State> state, UniqueFd leader) {
  const pid_t pid = state->pid;
  bool leader_reaped = false;
  while (true) {
    siginfo_t info{};
    if (::waitid(P_PGID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      if (errno == EINTR) continue;
      if (!leader_reaped) {
        // The group is gone without our having seen the leader (it left the group, or someone
        // else reaped it); waiting on the pid itself settles it one way or the other.
        int raw = 0;
        pid_t again = ::waitpid(pid, &raw, WNOHANG);
        if (again == 0) {
          if (waiters().closing()) return;
          pollfd ready{leader.get(), POLLIN, 0};
          ::poll(&ready, 1, kWaiterPollMs);
          continue;
        }
        leader_reaped = true;
        forget_orphan_spawn(state->serial);
        std::lock_guard lock(state->mutex);
        state->status = again == pid ? decode_wait_status(raw) : ExitStatus{};
        state->changed.notify_all();
        continue;
      }
      break;
    }
    if (info.si_pid != 0) {
      std::lock_guard lock(state->mutex);
      int raw = 0;
      pid_t r = ::waitpid(info.si_pid, &raw, WNOHANG);
      if (r == pid) {
        leader_reaped = true;
        forget_orphan_spawn(state->serial);
        state->status = decode_wait_status(raw);
        state->changed.notify_all();
      }
      continue;
    }
    // Nothing has exited yet. At exit the child is left to itself, as a detached waiter would.
    if (waiters().closing()) return;
    pollfd ready{leader_reaped ? -1 : leader.get(), POLLIN, 0};
    ::poll(&ready, 1, kWaiterPollMs);
  }
  {
    std::lock_guard lock(state->mutex);
    state->group_done = true;
    state->changed.notify_all();
  }
  std::lock_guard lock(registry_mutex);
  waited_groups().erase(pid);
}

// What the program adopted (orphans of any child's tree, and theirs) that holds one of this
// child's output pipes: a helper whose parent ended before it could be recorded. The program's
// own children that it started are other trees and are not looked into. Called with the state
// locked.
std::vector<PinnedProcess> adopted_pipe_holders(const ChildProcess::State& state) {
  std::vector<PinnedProcess> holders;
  if (state.output_pipes.empty()) return holders;
  std::vector<PinnedProcess> adopted;
  // No spawn under way: a child between its fork and its exec still holds every descriptor of
  // ours, other children's pipes too, and is not registered yet.
  std::unique_lock no_spawns(spawning());
  const pid_t own_group = ::getpgrp();
  const auto watcher = orphan_watcher_pid();
  for (auto& p : pin_children(::getpid())) {
    // Children other code started stay in our group; they are no helper of this child. The
    // watcher holds every child's pipes, and is no helper either.
    if (::getpgid(p.pid()) == own_group || p.pid() == watcher) continue;
    bool started_by_us = false;
    {
      std::lock_guard lock(registry_mutex);
      started_by_us = registry().count(p.pid()) > 0;
    }
    if (started_by_us) continue;
    for (auto& below : pin_descendants(p)) adopted.push_back(std::move(below));
    adopted.push_back(std::move(p));
  }
  for (auto& p : adopted)
    if (holds_any_pipe(p, state.output_pipes)) holders.push_back(std::move(p));
  return holders;
}

// Every running process carrying exactly this child's marker; none without a watcher, as
// nothing is marked then.
std::vector<PinnedProcess> marked_members(const ChildProcess::State& state) {
  const auto marker = orphan_watch_marker(state.serial);
  if (!marker) return {};
  const std::string_view entry = *marker;
  return find_marked(entry.substr(0, entry.rfind('/') + 1), state.serial);
}

// Pins what lies below the leader (while it is not reaped its pid is its own), below every
// recorded descendant still running and whatever carries the child's marker, adding those not
// held yet. The marked ones can be found at any time, so a caller that records on every turn
// looks for them only every kTreeLookInterval unless `look_now`. Called with the state locked.
void record_tree_locked(ChildProcess::State& state, bool look_now) {
  std::erase_if(state.tree, [](const PinnedProcess& p) { return !p.running(); });
  std::vector<PinnedProcess> found;
  if (!state.status) found = pin_descendants(state.pid);
  for (const auto& held : state.tree)
    for (auto& p : pin_descendants(held)) found.push_back(std::move(p));
  for (auto& p : adopted_pipe_holders(state)) found.push_back(std::move(p));
  const auto now = std::chrono::steady_clock::now();
  if (look_now || now - state.last_marked_look >= kTreeLookInterval) {
    state.last_marked_look = now;
    for (auto& p : marked_members(state)) found.push_back(std::move(p));
  }
  for (auto& p : found) {
    bool known = false;
    for (const auto& held : state.tree) known = known || held.pid() == p.pid();
    if (!known && p.running()) state.tree.push_back(std::move(p));
  }
}

bool signal_tree_locked(ChildProcess::State& state, int signal_number) {
  record_tree_locked(state, true);
  bool reached = !state.group_done && ::kill(-state.pid, signal_number) == 0;
  for (const auto& p : state.tree) reached = p.signal(signal_number) || reached;
  return reached;
}

// How often the orphan reaper looks.
constexpr auto kReaperInterval = std::chrono::milliseconds(100);

std::optional<std::string> env_lookup(const std::vector<std::string>& envp, std::string_view name) {
  for (const auto& e : envp)
    if (e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=')
      return e.substr(name.size() + 1);
  return std::nullopt;
}

std::atomic<std::uint64_t> next_serial{1};

// The test hook that parks spawns on a FIFO; with the second variable set, only spawns whose
// arguments hold its value.
constexpr const char* kSpawnFifoVariable = "TANDRELL_TEST_SPAWN_FIFO";
constexpr const char* kSpawnFifoArgumentVariable = "TANDRELL_TEST_SPAWN_FIFO_ARGUMENT";

bool parks_at_fifo(const std::vector<std::string>& argv) {
  const char* wanted = std::getenv(kSpawnFifoArgumentVariable);
  if (!wanted || !*wanted) return true;
  return std::find(argv.begin(), argv.end(), std::string_view(wanted)) != argv.end();
}

std::vector<std::string> child_environment(const SpawnOptions& options, std::uint64_t serial) {
  std::vector<std::string> out;
  const auto marker = orphan_watch_marker(serial);
  auto overridden = [&](std::string_view entry) {
    std::string_view name = entry.substr(0, entry.find('='));
    // One marker only, this program's: a mark inherited from a program that started us is not passed on.
    if (marker && name == kOrphanWatchMarker) return true;
    for (const auto& [k, v] : options.env)
      if (k == name) return true;
    return false;
  };
  for (char** e = environ; e && *e; ++e)
    if (!overridden(*e)) out.emplace_back(*e);
  for (const auto& [k, v] : options.env)
    if (v && !(marker && k == kOrphanWatchMarker)) out.push_back(k + "=" + *v);
  // Inherited by everything the child starts, so a killed program's watcher finds it all.
  if (marker) out.push_back(*marker);
  return out;
}

bool is_executable_file(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// A bare name is looked up on the PATH the child will have, as a shell would.
std::expected<std::string, int> resolve_program(const std::string& program, const std::vector<std::string>& envp) {
  if (program.empty()) return std::unexpected(ENOENT);
  if (program.find('/') != std::string::npos) return program;
  std::string path = env_lookup(envp, "PATH").value_or("/usr/local/bin:/usr/bin:/bin");
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
    if (is_executable_file(candidate)) return candidate;
    start = end + 1;
  }
  return std::unexpected(ENOENT);
}

struct PipePair {
  UniqueFd read, write;
};

std::expected<PipePair, int> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno);
  return PipePair{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Moves `fd` above the descriptors a child is given (as the held copies are): the child's
// file actions close or replace those numbers before the end is opened again.
bool moved_above_targets(UniqueFd& fd) {
  UniqueFd high(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 100));
  if (!high.valid()) return false;
  fd = std::move(high);
  return true;
}

// Whether the write end `fd` of a pipe can be opened again through /proc, as the child does
// (no /proc, a program that may not read its own descriptors): without it the spawn goes on
// without its exec pipe rather than failing.
bool reopens_in_child(int fd) {
  return UniqueFd(::open(fmt::format("/proc/self/fd/{}", fd).c_str(), O_WRONLY | O_CLOEXEC)).valid();
}

}  // namespace

std::string describe_exit_status(const ExitStatus& status) {
  if (status.code) return fmt::format("exit status: {}", *status.code);
  if (status.signal) {
    const char* name = sigabbrev_np(*status.signal);
    return name ? fmt::format("signal: {} (SIG{})", *status.signal, name) : fmt::format("signal: {}", *status.signal);
  }
  return "unknown exit status";
}

std::expected<std::shared_ptr<ChildProcess>, std::string> ChildProcess::spawn(const SpawnOptions& options) {
  if (options.argv.empty()) return std::unexpected(os_error_text(EINVAL));
  const std::uint64_t serial = next_serial.fetch_add(1);
  std::vector<std::string> envp = child_environment(options, serial);
  auto program = resolve_program(options.argv[0], envp);
  if (!program) return std::unexpected(os_error_text(program.error()));

  std::optional<PipePair> in, out, err;
  auto open_pipe = [](StdioMode mode, std::optional<PipePair>& slot) -> int {
    if (mode != StdioMode::Pipe) return 0;
    auto p = make_pipe();
    if (!p) return p.error();
    slot = std::move(*p);
    return 0;
  };
  for (auto [mode, slot] : {std::pair{options.stdin_mode, &in}, std::pair{options.stdout_mode, &out},
                            std::pair{options.stderr_mode, &err}})
    if (int e = open_pipe(mode, *slot); e != 0) return std::unexpected(os_error_text(e));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  auto route = [&](StdioMode mode, std::optional<PipePair>& pipe, int target, bool child_reads) {
    // A stream the program itself has closed is the child's /dev/null: the descriptors the
    // child is given below land where they are meant to only when 0, 1 and 2 are taken.
    if (mode == StdioMode::Inherit && ::fcntl(target, F_GETFD) < 0) mode = StdioMode::Null;
    if (mode == StdioMode::Null)
      posix_spawn_file_actions_addopen(&actions, target, "/dev/null", child_reads ? O_RDONLY : O_WRONLY, 0);
    else if (mode == StdioMode::Pipe)
      posix_spawn_file_actions_adddup2(&actions, child_reads ? pipe->read.get() : pipe->write.get(), target);
  };
  route(options.stdin_mode, in, 0, true);
  route(options.stdout_mode, out, 1, false);
  route(options.stderr_mode, err, 2, false);
  if (options.cwd) posix_spawn_file_actions_addchdir_np(&actions, options.cwd->c_str());
  // Copies above the targets first: a held descriptor already at its target (or at another's)
  // would otherwise keep its close-on-exec flag or be overwritten before it is moved.
  std::vector<UniqueFd> held;
  for (int fd : options.held_fds) {
    UniqueFd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 100));
    if (!copy.valid()) {
      posix_spawn_file_actions_destroy(&actions);
      return std::unexpected(os_error_text(errno));
    }
    held.push_back(std::move(copy));
  }
  for (std::size_t i = 0; i < held.size(); ++i)
    posix_spawn_file_actions_adddup2(&actions, held[i].get(), 3 + static_cast<int>(i));
  int next_fd = 3 + static_cast<int>(held.size());
  // With a watcher, the child holds the write end of a pipe of its own until its exec closes
  // it: the watcher, given the read end, knows by its end that the spawn has exec'd (or died),
  // however long the spawn takes. The end is opened again through /proc, as the lowest free
  // descriptor, so that it keeps its close-on-exec flag (a dup2 would clear it).
  std::optional<PipePair> exec_pipe;
  if (orphan_watch_marker(serial))
    if (auto made = make_pipe(); made && moved_above_targets(made->write) && reopens_in_child(made->write.get())) {
      posix_spawn_file_actions_addopen(&actions, next_fd, fmt::format("/proc/self/fd/{}", made->write.get()).c_str(),
                                       O_WRONLY | O_CLOEXEC, 0);
      exec_pipe = std::move(*made);
      ++next_fd;
    }
  // Descriptors some library opened without close-on-exec must not leak into the child.
  posix_spawn_file_actions_addclosefrom_np(&actions, next_fd);
  // A test parks the child here, its copies of the program's descriptors (the watcher's
  // socket among them) closed and its exec not yet made, until it opens the FIFO to write.
  if (const char* fifo = std::getenv(kSpawnFifoVariable); fifo && *fifo && parks_at_fifo(options.argv))
    posix_spawn_file_actions_addopen(&actions, next_fd, fifo, O_RDONLY | O_CLOEXEC, 0);

  posix_spawnattr_t attr;
  // A group of its own, so the child and everything it starts can be signalled together and
  // a terminal's Ctrl-C on the studio does not reach it.
  init_spawn_attributes(attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);

  std::vector<char*> args, env;
  std::vector<std::string> argv_copy = options.argv;
  for (auto& a : argv_copy) args.push_back(a.data());
  args.push_back(nullptr);
  for (auto& e : envp) env.push_back(e.data());
  env.push_back(nullptr);

  // The watcher knows the child, its stop and what it holds before it exists: a kill during
  // the spawn leaves nothing unknown.
  std::vector<int> output_ends;
  for (const auto* pipe : {&out, &err})
    if (*pipe) output_ends.push_back((*pipe)->read.get());
  announce_orphan_spawn(serial, options.orphan_stop, options.operation, output_ends, exec_pipe ? exec_pipe->read.get() : -1,
                        options.held_fds);
  if (exec_pipe) exec_pipe->read.reset();

  std::shared_lock spawning_lock(spawning());
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, program->c_str(), &actions, &attr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The child has exec'd or failed: only its own copy of the end ever mattered.
  exec_pipe.reset();
  if (rc != 0) {
    cancel_orphan_spawn(serial);
    return std::unexpected(os_error_text(rc));
  }

  auto state = std::make_shared<State>();
  state->pid = pid;
  state->serial = serial;
  for (const auto* pipe : {&out, &err})
    if (*pipe)
      if (auto id = pipe_of((*pipe)->read.get())) state->output_pipes.push_back(*id);
  {
    std::lock_guard lock(registry_mutex);
    registry()[pid] = state;
    waited_groups().insert(pid);
  }
  // Pinned before anything can reap it; without a pidfd the waiter looks every step.
  UniqueFd leader(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  confirm_orphan_spawn(serial, pid, leader.get());
  try {
    waiters().start([state, leader = std::make_shared<UniqueFd>(std::move(leader))]() mutable {
      wait_for_group(state, std::move(*leader));
    });
  } catch (const std::system_error& e) {
    // Without a waiter nobody would ever reap the child: stop it and reap it here.
    ::kill(-pid, SIGKILL);
    int raw = 0;
    while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
    std::lock_guard lock(registry_mutex);
    registry().erase(pid);
    waited_groups().erase(pid);
    return std::unexpected(os_error_text(e.code()));
  }

  spawning_lock.unlock();

  std::shared_ptr<ChildProcess> child(new ChildProcess());
  child->pid_ = static_cast<std::uint32_t>(pid);
  child->serial_ = serial;
  child->state_ = std::move(state);
  if (in) child->stdin_ = std::move(in->write);
  if (out) child->stdout_ = std::move(out->read);
  if (err) child->stderr_ = std::move(err->read);
  return child;
}

ChildProcess::~ChildProcess() {
  std::lock_guard lock(registry_mutex);
  auto it = registry().find(static_cast<pid_t>(pid_));
  if (it != registry().end() && it->second.lock() == state_) registry().erase(it);
}

std::optional<UniqueFd> ChildProcess::take_stdin() { return std::exchange(stdin_, std::nullopt); }

std::optional<ChildStdout> ChildProcess::take_stdout() {
  auto fd = std::exchange(stdout_, std::nullopt);
  if (!fd) return std::nullopt;
  return ChildStdout{std::move(*fd)};
}

std::optional<ChildStderr> ChildProcess::take_stderr() {
  auto fd = std::exchange(stderr_, std::nullopt);
  if (!fd) return std::nullopt;
  return ChildStderr{std::move(*fd)};
}

std::optional<ExitStatus> ChildProcess::try_wait() const {
  std::lock_guard lock(state_->mutex);
  return state_->status;
}

ExitStatus ChildProcess::wait() const {
  std::unique_lock lock(state_->mutex);
  state_->changed.wait(lock, [&] { return state_->status.has_value(); });
  return *state_->status;
}

std::optional<ExitStatus> ChildProcess::wait_for(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  state_->changed.wait_for(lock, timeout, [&] { return state_->status.has_value(); });
  return state_->status;
}

bool ChildProcess::signal_group(int signal_number) const {
  std::lock_guard lock(state_->mutex);
  // Once the group is empty its id may belong to someone else.
  if (state_->group_done) return false;
  return ::kill(-static_cast<pid_t>(pid_), signal_number) == 0;
}

void ChildProcess::record_tree() const {
  std::lock_guard lock(state_->mutex);
  record_tree_locked(*state_, false);
}

bool ChildProcess::signal_tree(int signal_number) const {
  std::lock_guard lock(state_->mutex);
  return signal_tree_locked(*state_, signal_number);
}

bool ChildProcess::tree_running() const {
  std::lock_guard lock(state_->mutex);
  auto known_running = [&] {
    if (!state_->group_done && ::kill(-static_cast<pid_t>(pid_), 0) == 0) return true;
    for (const auto& p : state_->tree)
      if (p.running()) return true;
    return false;
  };
  // A stop asks this every few milliseconds: the pinned ones answer in between, a fresh look
  // (every process's environment) only every kTreeLookInterval.
  const bool looked = std::chrono::steady_clock::now() - state_->last_marked_look >= kTreeLookInterval;
  if (looked) record_tree_locked(*state_, true);
  if (known_running()) return true;
  if (looked) return false;
  // Nothing known runs: one last look, so what was started since the last one is not missed.
  record_tree_locked(*state_, true);
  return known_running();
}

int ChildProcess::signal_children(int signal_number) const {
  std::lock_guard lock(state_->mutex);
  // While the state is locked the child is not reaped: its pid is still its own.
  if (state_->status) return 0;
  return signal_children_of(static_cast<pid_t>(pid_), signal_number);
}

std::optional<bool> ChildProcess::is_own_child_running(std::uint32_t pid) {
  auto state = registered_state(pid);
  if (!state) return std::nullopt;
  {
    std::lock_guard lock(state->mutex);
    if (state->status) return false;
  }
  // Dead but not reaped yet (the waiter is about to): look without reaping.
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0)
    return false;
  std::lock_guard lock(state->mutex);
  return !state->status.has_value();
}

bool ChildProcess::signal_own_tree(std::uint32_t pid, int signal_number) {
  auto state = registered_state(pid);
  if (!state) return false;
  std::lock_guard lock(state->mutex);
  return signal_tree_locked(*state, signal_number);
}

int reap_adopted_orphans() {
  // Nothing has ended: the usual case costs one call.
  siginfo_t any{};
  if (::waitid(P_ALL, 0, &any, WEXITED | WNOHANG | WNOWAIT) != 0 || any.si_pid == 0) return 0;
  std::unique_lock no_spawns(spawning());
  const pid_t own_group = ::getpgrp();
  int reaped = 0;
  for (pid_t pid : list_children(::getpid())) {
    // Only looked at: an ended child of ours stays ours (and keeps its pid and group) until
    // someone reaps it.
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != pid)
      continue;
    const pid_t group = ::getpgid(pid);
    // Children other code started stay in our group, and their starters wait for them.
    if (group < 0 || group == own_group) continue;
    {
      std::lock_guard lock(registry_mutex);
      if (registry().count(pid) || waited_groups().count(group)) continue;
    }
    int raw = 0;
    if (::waitpid(pid, &raw, WNOHANG) == pid) ++reaped;
  }
  return reaped;
}

void init_spawn_attributes(posix_spawnattr_t& attr, short flags) {
  posix_spawnattr_init(&attr);
  sigset_t empty, all;
  sigemptyset(&empty);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, static_cast<short>(flags | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
}

void become_child_subreaper() {
#ifdef __linux__
  ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  static std::once_flag reaper;
  std::call_once(reaper, [] {
    waiters().start([] {
      while (!waiters().sleep_unless_closing(kReaperInterval)) reap_adopted_orphans();
    });
  });
#endif
}

}  // namespace studio
