/*
 * Launches a remote session's uv child, relays its output and clears up after it. launch_session
 * spawns the child, adds its command log row, registers its entry, and only then starts the relay
 * and the process monitor. relay_command_events reads both pipes on its own thread and turns them
 * into line events, normally closed by a Terminated event. The registry's maps, guarded by its
 * mutex, are the shared state: entries by nickname and session files by stop flag, taken out again
 * by remove_own_entry and discard_session_file.
 */
#include "modules/control/services/remote_control/remote_session.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include <fmt/format.h>

#include "common/text.hpp"
#include "core/application.hpp"
#include "modules/control/services/remote_control/session_files.hpp"
#include "modules/log/services/command_log_service.hpp"
#include "services/log/log_service.hpp"
#include "services/process/process_service.hpp"

namespace studio {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Once the child has exited, output still in flight is read for this long; a grandchild that
// keeps the pipes open does not hold back the end.
constexpr auto kDrainAfterExit = 500ms;

// Read state of one pipe. The descriptor is borrowed from the ChildStdout or ChildStderr the
// thread holds, and -1 marks it as finished; pending keeps the start of a line whose newline has
// not come yet.
struct PipeReader {
  int fd = -1;
  CommandEvent::Kind kind;
  std::string pending;
};

}  // namespace

// Calls handle on a detached thread, one event at a time. Once handle returns false the relay ends
// at once, without a Terminated event and without signalling the group. Nothing joins the thread,
// so handle must own or share whatever it uses.
void relay_command_events(std::shared_ptr<ChildProcess> child, ChildStdout out, ChildStderr err,
                          std::function<bool(const CommandEvent&)> handle) {
  std::thread([child = std::move(child), out = std::move(out), err = std::move(err),
               handle = std::move(handle)]() mutable {
    PipeReader readers[2] = {{out.fd.get(), CommandEvent::Kind::Stdout, {}},
                             {err.fd.get(), CommandEvent::Kind::Stderr, {}}};
    auto deliver = [&](CommandEvent::Kind kind, std::string text) {
      CommandEvent event;
      event.kind = kind;
      event.text = std::move(text);
      return handle(event);
    };
    std::optional<std::chrono::steady_clock::time_point> exited_at;
    bool going = true;
    while (going && (readers[0].fd >= 0 || readers[1].fd >= 0)) {
      pollfd fds[2];
      // poll skips entries with a negative descriptor, so a finished pipe can stay in the array.
      for (int i = 0; i < 2; ++i) fds[i] = {readers[i].fd, POLLIN, 0};
      // The 100 ms timeout lets the exit check below run even while both pipes are silent. After
      // EINTR ready is -1, so the read loop is skipped and the round goes on.
      int ready = ::poll(fds, 2, 100);
      if (ready < 0 && errno != EINTR) break;
      for (int i = 0; i < 2 && going && ready > 0; ++i) {
        auto& r = readers[i];
        // A hang-up is read as well: data may still be waiting in the pipe, and the end shows only
        // as a read of 0.
        if (r.fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char buffer[8192];
        ssize_t n = ::read(r.fd, buffer, sizeof buffer);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n < 0) {
          going = deliver(CommandEvent::Kind::Error, os_error_text(errno));
          r.fd = -1;
          continue;
        }
        if (n == 0) {
          // Output that ended without a newline still counts as a last line.
          if (!r.pending.empty()) going = deliver(r.kind, std::exchange(r.pending, {}));
          r.fd = -1;
          continue;
        }
        r.pending.append(buffer, static_cast<std::size_t>(n));
        std::size_t start = 0;
        // A read of "ab\ncd" delivers "ab" and moves start to 3; the erase then leaves "cd" for
        // the next read to complete.
        for (std::size_t nl; going && (nl = r.pending.find('\n', start)) != std::string::npos; start = nl + 1)
          going = deliver(r.kind, r.pending.substr(start, nl - start));
        r.pending.erase(0, start);
      }
      // The time is taken once, at the first sight of the exit, so output that keeps coming cannot
      // extend the drain.
      if (!exited_at && child->try_wait()) exited_at = std::chrono::steady_clock::now();
      if (exited_at && std::chrono::steady_clock::now() - *exited_at > kDrainAfterExit) break;
    }
    if (!going) return;
    // Reached with open pipes when the drain time ran out or poll failed; the unfinished lines are
    // handed over before the end is reported.
    for (auto& r : readers)
      if (r.fd >= 0 && !r.pending.empty() && going) going = deliver(r.kind, std::exchange(r.pending, {}));
    if (!going) return;
    CommandEvent end;
    end.kind = CommandEvent::Kind::Terminated;
    // Both pipes can close before the child exits, so this may block until it does. Terminated is
    // the last event, and its return value is not used.
    end.status = child->wait();
    // What uv started and left behind when it died (its library program) must not go on
    // driving the robot unsupervised.
    child->signal_group(SIGTERM);
    handle(end);
  }).detach();
}

std::expected<std::string, std::string> create_command_log(const std::string& command, std::string_view robot_type,
                                                           const std::string& nickname, std::string_view kind_word,
                                                           Connection& db) {
  auto row = CommandLogService::add_robot_command_log(std::string(robot_type), nickname, db, command);
  if (row) return row->id;
  std::string message = fmt::format("Failed to add command log: {}", row.error());
  write_process_log(kind_word, message);
  return std::unexpected(message);
}

void relay_line(const SessionContext& session, const RemoteKind& kind, const std::string& line) {
  session.app->emit(kind.log_event(), Json(session_line(session.nickname, line)));
  if (session.log_path) LogService::write_log_line(*session.log_path, kind.word, line);
}

// Compares the entry, not just the name: after a restart the nickname may hold a newer session,
// which an older one's cleanup must leave alone. Since the erase happens under the lock, only one
// caller gets true for a given entry.
bool remove_own_entry(RemoteSessionRegistry& registry, const std::string& nickname,
                      const std::shared_ptr<ManagedProcess>& entry) {
  std::lock_guard lock(registry.mutex);
  auto it = registry.entries.find(nickname);
  if (it == registry.entries.end() || it->second != entry) return false;
  registry.entries.erase(it);
  return true;
}

// Taking the path out under the lock means one caller at most removes the file; a second finds no
// key and returns. The removal itself runs after the lock is released, so disk work does not hold
// up the registry.
void discard_session_file(RemoteSessionRegistry& registry, const StopFlag& flag) {
  std::optional<fs::path> file;
  {
    std::lock_guard lock(registry.mutex);
    auto it = registry.session_files.find(flag);
    if (it == registry.session_files.end()) return;
    file = it->second;
    registry.session_files.erase(it);
  }
  SessionFiles::remove_session_file(*file);
}

// Looks before it checks the deadline, so even a zero limit gets one real test. The wait can run
// over the limit by about one poll interval.
bool wait_until_gone(std::uint32_t pid, std::chrono::milliseconds limit, std::chrono::milliseconds poll) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (!ProcessService::is_process_alive(pid)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(poll);
  }
}

// Signal 0 delivers nothing and only tests whether the group still exists. The group gets until
// the limit to go, then SIGKILL; the final wait collects the child's exit status.
void reap_after_kill(const std::shared_ptr<ChildProcess>& child, std::chrono::milliseconds limit) {
  if (!child) return;
  // uv going is not enough: the library program it ran may shrug off TERM and keep driving
  // the robot, so the whole group has to be gone.
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (child->signal_group(0)) {
    if (std::chrono::steady_clock::now() >= deadline) {
      child->signal_group(SIGKILL);
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  child->wait();
}

// On failure no entry is registered and the session file is removed. On success the registry holds
// both, and the returned entry is the registered one.
std::expected<std::shared_ptr<ManagedProcess>, std::string> launch_session(
    Application& app, const std::shared_ptr<RemoteSessionRegistry>& registry, std::shared_ptr<Connection> db,
    LaunchPlan plan) {
  SpawnOptions options;
  options.argv.push_back(plan.runtime.uv_program);
  options.argv.insert(options.argv.end(), plan.args.begin(), plan.args.end());
  options.cwd = plan.runtime.working_dir;
  for (const auto& [name, value] : plan.runtime.env) options.env.emplace_back(name, value);
  // Python buffers its output in blocks when writing to a pipe; without this, lines would reach
  // the relay late and in bursts.
  if (plan.unbuffered) options.env.emplace_back("PYTHONUNBUFFERED", "1");
  options.stdin_mode = StdioMode::Null;
  options.stdout_mode = StdioMode::Pipe;
  options.stderr_mode = StdioMode::Pipe;

  auto discard_file = [&] {
    if (plan.session_file) SessionFiles::remove_session_file(*plan.session_file);
  };

  auto child = ChildProcess::spawn(options);
  if (!child) {
    std::string message = fmt::format("{}: {}. Command: {}. Working dir: {}", plan.spawn_failure, child.error(),
                                      plan.display, plan.runtime.working_dir);
    write_process_log(plan.kind.word, message);
    discard_file();
    return std::unexpected(message);
  }

  auto entry = std::make_shared<ManagedProcess>();
  entry->child = *child;
  const std::uint32_t pid = (*child)->pid();

  // Done before registering, so a failed row leaves the registry untouched. db is dereferenced
  // here and must not be null.
  auto row = create_command_log(plan.display, plan.kind.robot_type, plan.nickname, plan.kind.word, *db);
  if (!row) {
    // Nobody could stop an unregistered child: it goes now.
    (void)ProcessService::kill_process_tree(pid);
    reap_after_kill(*child, registry->timings.reap_limit);
    discard_file();
    return std::unexpected(row.error());
  }
  entry->command_log_id = *row;

  std::optional<fs::path> log_path;
  if (auto p = process_log_path(plan.kind.word)) log_path = *p;

  auto out = (*child)->take_stdout();
  auto err = (*child)->take_stderr();

  // Registered before the relay starts, so a child that ends at once still finds its entry.
  {
    std::lock_guard lock(registry->mutex);
    // Replaces whatever entry the nickname had, which is why remove_own_entry compares pointers.
    registry->entries[plan.nickname] = entry;
    if (plan.session_file) registry->session_files[entry->stop_flag] = *plan.session_file;
  }

  SessionContext context{&app, registry, db, plan.nickname, entry, log_path};
  if (plan.start_relay) plan.start_relay(context, out ? std::move(*out) : ChildStdout{}, err ? std::move(*err) : ChildStderr{});

  Json payload = Json::object();
  payload["nickname"] = plan.nickname;
  payload["exit_code"] = nullptr;
  payload["message"] = plan.died_message;
  // The monitor shares the entry's stop flag and closes the row created above, so it can start
  // only once both exist.
  ProcessService::start_process_monitor_with_defaults(pid, app, registry, entry->stop_flag, plan.nickname,
                                                      plan.kind.shutdown_event(), payload,
                                                      CommandLogService::run_row_closer(db, entry->command_log_id),
                                                      registry->timings.monitor);
  return entry;
}

}  // namespace studio
