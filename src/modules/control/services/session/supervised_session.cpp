#include "modules/control/services/session/supervised_session.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "common/text.hpp"
#include "core/application.hpp"
#include "modules/log/services/command_log_service.hpp"
#include "services/log/log_service.hpp"

namespace studio {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Once the child has exited, output still in flight is read for this long; a grandchild that
// keeps the pipes open does not hold back the end.
constexpr auto kDrainAfterExit = 500ms;

struct PipeReader {
  int fd = -1;
  CommandEvent::Kind kind;
  std::string pending;
};

// The child's end, or nullopt once `limit` passed or the threads began closing.
std::optional<ExitStatus> wait_unless_closing(OwnedThreads& threads, const ChildProcess& child,
                                              std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (auto status = child.wait_for(std::min<std::chrono::milliseconds>(std::max(left, 0ms), 100ms))) return status;
    if (threads.closing() || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
  }
}

// The end of a child that went by itself, as the pages are told it: nothing for a clean exit.
std::optional<std::string> natural_end_message(const SessionKind& kind, const ExitStatus& status) {
  if (status.success()) return std::nullopt;
  if (status.code) return fmt::format("{} process exited with code {}", kind.names().title, *status.code);
  return kind.died_message();
}

}  // namespace

void end_session_by_itself(const SessionContext& session, const ExitStatus& status) {
  if (const auto& run = session.entry->run) run->end(RunEnd::of(status, false, natural_end_message(*session.kind, status)));
}

namespace {

void end_by_itself(const SessionContext& session, const ExitStatus& status) { end_session_by_itself(session, status); }

// A clean exit found by the monitor (a recording that finished its episodes) is no death.
std::string monitor_end_message(const SessionKind& kind, const ExitStatus& status) {
  if (status.success()) return fmt::format("{} process completed", kind.names().title);
  return kind.died_message();
}

void run_monitor(const SessionContext& session) {
  watch_child(session.registry->threads(), session.entry, session.registry->timings.monitor,
              [session](const ExitStatus& status) {
                // A kind reporting the end itself came first: that is no death to report.
                if (!session.entry->claim_end()) return;
                // Whatever the dead child left running goes before its death is told.
                const auto& child = session.entry->child;
                child->signal_tree(SIGTERM);
                auto& registry = *session.registry;
                reap_after_kill(child, registry.threads().closing() ? 0ms : registry.timings.reap_limit);
                Json payload = Json::object();
                payload["nickname"] = session.nickname;
                payload["exit_code"] = status.code ? Json(*status.code) : Json(nullptr);
                payload["message"] = monitor_end_message(*session.kind, status);
                session.app->emit(session.kind->names().shutdown_event(), sorted_object(std::move(payload)));
                session.registry->remove_if_current(session.nickname, session.entry);
                if (session.db && session.entry->command_log_id)
                  CommandLogService::close_run_row(session.db, *session.entry->command_log_id, status);
                // The relay told the end already unless it stopped reading first.
                end_by_itself(session, status);
              });
}

bool handle_event(const SessionContext& session, const CommandEvent& event) {
  const SessionKind& kind = *session.kind;
  const auto& entry = *session.entry;
  if (kind.silent_once_stopped() && entry.stop_flag->load()) return false;
  switch (event.kind) {
    case CommandEvent::Kind::Stdout:
    case CommandEvent::Kind::Stderr: {
      std::string line = clean_output_line(event.text);
      if (line.empty()) return true;
      if (auto ready = kind.ready_line();
          ready && (!ready->stdout_only || event.kind == CommandEvent::Kind::Stdout) &&
          line.find(ready->marker) != std::string::npos) {
        if (!session.entry->ready.exchange(true)) {
          session.info(ready->notice);
          if (entry.run) entry.run->running();
        }
        if (ready->swallowed) return true;
      }
      session.relay(line);
      return true;
    }
    case CommandEvent::Kind::Error:
      session.relay(fmt::format("{} shell error: {}", kind.names().title, event.text));
      return true;
    case CommandEvent::Kind::Terminated:
      session.relay(termination_line(kind.names().title, event.status.code, event.status.signal));
      // Ended by itself: its shared file has no reader any more.
      if (!entry.stop_flag->load()) session.entry->discard_shared_file();
      kind.on_terminated(session, event.status);
      // Its tree is gone by now: the robot is free, whatever the monitor reports later. A
      // stopped session's end is its stop's to tell.
      if (!entry.stop_flag->load()) end_by_itself(session, event.status);
      return false;
  }
  return true;
}

void watch_stop(SessionContext session, std::chrono::milliseconds grace, std::shared_ptr<SessionEnd> end) {
  SessionRegistry& registry = *session.registry;
  const SessionKind& kind = *session.kind;
  const auto& child = session.entry->child;
  StopOutcome outcome;
  auto status = wait_unless_closing(registry.threads(), *child, grace);
  if (!status) {
    outcome.forced = true;
    if (auto line = kind.forced_line()) write_process_log(kind.names().word, *line);
    child->signal_tree(SIGTERM);
  }
  // Also after a clean exit of uv: what it started must not outlive it.
  reap_after_kill(child, registry.threads().closing() ? 0ms : registry.timings.reap_limit);
  outcome.status = child->wait();
  // The child is gone, so its file has no reader; gone before the kind's end is announced.
  session.entry->discard_shared_file();
  kind.finalise(session, outcome);
  if (!kind.closes_row_at_stop() && session.db && session.entry->command_log_id) {
    ExitStatus recorded = outcome.status;
    if (kind.row_failed(outcome) && recorded.success()) recorded = ExitStatus{};
    if (!kind.row_failed(outcome)) recorded = ExitStatus{0, std::nullopt};
    CommandLogService::close_run_row(session.db, *session.entry->command_log_id, recorded);
  }
  registry.finish_stop(session.nickname, end);
  if (const auto& run = session.entry->run) run->end(RunEnd::of(outcome.status, true, kind.stopped_message(outcome)));
}

SessionContext context_of(Application& app, SessionRegistry& registry, std::shared_ptr<Connection> db,
                          const std::string& nickname, const std::shared_ptr<SessionEntry>& entry) {
  SessionContext context{&app, &registry, std::move(db), nickname, entry, std::nullopt, entry->kind};
  if (auto p = process_log_path(entry->kind->names().word)) context.log_path = *p;
  return context;
}

}  // namespace

void SessionContext::info(std::string_view message) const {
  app->emit(kind->names().log_event(), Json(session_line(nickname, message)));
}

void SessionContext::relay(const std::string& line) const {
  info(line);
  if (log_path) LogService::write_log_line(*log_path, kind->names().word, line);
}

std::string SessionKind::spawn_failure() const { return fmt::format("Failed to start {} (shell)", names().word); }

std::chrono::milliseconds SessionKind::ending_limit(const SessionTimings& timings) const {
  return 2 * timings.reap_limit;
}

void relay_command_events(OwnedThreads& threads, std::shared_ptr<ChildProcess> child, ChildStdout out,
                          ChildStderr err, std::chrono::milliseconds reap_limit,
                          std::function<bool(const CommandEvent&)> handle) {
  auto pipes = std::make_shared<std::pair<ChildStdout, ChildStderr>>(std::move(out), std::move(err));
  threads.start([&threads, child = std::move(child), pipes, reap_limit, handle = std::move(handle)]() mutable {
    PipeReader readers[2] = {{pipes->first.fd.get(), CommandEvent::Kind::Stdout, {}},
                             {pipes->second.fd.get(), CommandEvent::Kind::Stderr, {}}};
    auto deliver = [&](CommandEvent::Kind kind, std::string text) {
      CommandEvent event;
      event.kind = kind;
      event.text = std::move(text);
      return handle(event);
    };
    std::optional<std::chrono::steady_clock::time_point> exited_at;
    bool going = true;
    while (going && (readers[0].fd >= 0 || readers[1].fd >= 0)) {
      if (threads.closing()) return;
      pollfd fds[2];
      for (int i = 0; i < 2; ++i) fds[i] = {readers[i].fd, POLLIN, 0};
      int ready = ::poll(fds, 2, 100);
      if (ready < 0 && errno != EINTR) break;
      for (int i = 0; i < 2 && going && ready > 0; ++i) {
        auto& r = readers[i];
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
          if (!r.pending.empty()) going = deliver(r.kind, std::exchange(r.pending, {}));
          r.fd = -1;
          continue;
        }
        r.pending.append(buffer, static_cast<std::size_t>(n));
        std::size_t start = 0;
        for (std::size_t nl; going && (nl = r.pending.find('\n', start)) != std::string::npos; start = nl + 1)
          going = deliver(r.kind, r.pending.substr(start, nl - start));
        r.pending.erase(0, start);
        while (going && r.pending.size() > kMaxRelayLine) {
          going = deliver(r.kind, r.pending.substr(0, kMaxRelayLine));
          r.pending.erase(0, kMaxRelayLine);
        }
      }
      if (!exited_at && child->try_wait()) exited_at = std::chrono::steady_clock::now();
      if (exited_at && std::chrono::steady_clock::now() - *exited_at > kDrainAfterExit) break;
    }
    if (!going) return;
    for (auto& r : readers)
      if (r.fd >= 0 && !r.pending.empty() && going) going = deliver(r.kind, std::exchange(r.pending, {}));
    if (!going) return;
    CommandEvent end;
    end.kind = CommandEvent::Kind::Terminated;
    while (true) {
      if (auto status = child->wait_for(100ms)) {
        end.status = *status;
        break;
      }
      if (threads.closing()) return;
    }
    // What uv started and left behind when it died (its library program, helpers that left
    // its group) must not go on driving the robot unsupervised: the end is told once it is gone.
    child->signal_tree(SIGTERM);
    reap_after_kill(child, threads.closing() ? 0ms : reap_limit);
    handle(end);
  });
}

void watch_child(OwnedThreads& threads, std::shared_ptr<ManagedProcess> process, MonitorTiming timing,
                 std::function<void(const ExitStatus&)> on_death) {
  threads.start([&threads, process = std::move(process), timing, on_death = std::move(on_death)] {
    // True once stopped or closing; the steps are short so that closing ends the watch soon.
    auto sleep = [&](std::chrono::milliseconds d) {
      const auto deadline = std::chrono::steady_clock::now() + d;
      while (!threads.closing()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left <= 0ms) return false;
        if (process->sleep_unless_stopped(std::min<std::chrono::milliseconds>(left, 100ms))) return true;
      }
      return true;
    };
    if (sleep(timing.initial_delay)) return;
    while (true) {
      if (sleep(timing.interval)) return;
      auto status = process->child->try_wait();
      if (!status) continue;
      // The owner may have stopped the child while we looked: its kill is no death to report.
      if (process->stop_flag->load()) return;
      on_death(*status);
      return;
    }
  });
}

void watch_child_end(OwnedThreads& threads, std::shared_ptr<ManagedProcess> process,
                     std::function<void(const ExitStatus&)> on_death) {
  threads.start([&threads, process = std::move(process), on_death = std::move(on_death)] {
    while (!threads.closing() && !process->stop_flag->load()) {
      auto status = process->child->wait_for(100ms);
      if (!status) continue;
      // A stop kills the child after setting the flag: its kill is no death to report.
      if (process->stop_flag->load()) return;
      on_death(*status);
      return;
    }
  });
}

SpawnOptions uv_spawn_options(const RemoteCommandRuntime& runtime, const std::vector<std::string>& args,
                              bool unbuffered) {
  SpawnOptions options;
  options.argv.push_back(runtime.uv_program);
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.cwd = runtime.working_dir;
  for (const auto& [name, value] : runtime.env) options.env.emplace_back(name, value);
  if (unbuffered) options.env.emplace_back("PYTHONUNBUFFERED", "1");
  options.stdin_mode = StdioMode::Null;
  options.stdout_mode = StdioMode::Pipe;
  options.stderr_mode = StdioMode::Pipe;
  return options;
}

namespace {

// The steps of start_session; `run` is set once the start was accepted and announced.
std::expected<std::shared_ptr<SessionEntry>, std::string> start_steps(
    Application& app, const std::shared_ptr<SessionRegistry>& registry, std::shared_ptr<Connection> db,
    std::shared_ptr<const SessionKind> kind, const std::string& nickname, std::shared_ptr<RobotRun>& run) {
  const std::string_view word = kind->names().word;
  // Counted before anything is waited for: a quit from now on waits for this start.
  auto under_way = registry->begin_start();
  if (!under_way) {
    std::string message = fmt::format("Failed to start {}: the program is quitting", word);
    write_process_log(word, message);
    return std::unexpected(message);
  }
  // Held to the registration: until then the session's registry does not count it yet.
  std::optional<RobotOperations::Start> operation;
  if (auto op = kind->robot_operation()) {
    auto begun = robot_operations(app)->begin(nickname, *op, robot_key(nickname), registry->holds(nickname),
                                              kind->serial_ports(), kind->robot_address());
    if (!begun) {
      write_process_log(word, begun.error());
      return std::unexpected(begun.error());
    }
    operation.emplace(std::move(*begun));
  }
  auto start_lock = registry->start_lock(nickname);
  std::lock_guard serialised(*start_lock);

  if (registry->find(nickname)) {
    (void)stop_session(app, *registry, db, nickname);
    if (kind->pause_after_restart_stop()) std::this_thread::sleep_for(registry->timings.restart_pause);
  }
  // Two programs must not drive the robot at once: the old one has ended first.
  registry->wait_for_ending(nickname, kind->ending_limit(registry->timings));
  // Announced once the old session has ended, so the pages never see the new one begin
  // before the old one's end.
  run = robot_runs(app)->begin(app, nickname, kind->names().operation_kind);

  auto runtime = resolve_uv_runtime(app);
  if (!runtime) {
    write_process_log(word, runtime.error());
    return std::unexpected(runtime.error());
  }
  auto launch = kind->prepare(*runtime);
  if (!launch) return std::unexpected(launch.error());
  auto discard_file = [&] {
    if (launch->shared_file) ::unlink(launch->shared_file->c_str());
  };

  const std::string display = format_command_for_display(launch->args);
  const std::string command_line = "\tCommand: " + display;
  write_process_log(word, launch->start_line);
  write_process_log(word, command_line);
  app.emit(kind->names().log_event(), Json(session_line(nickname, launch->start_line)));
  if (kind->shows_command_line()) app.emit(kind->names().log_event(), Json(session_line(nickname, command_line)));

  auto options = uv_spawn_options(*runtime, launch->args, kind->unbuffered());
  // The robot's and ports' locks stay held by the session's processes, also should this program die.
  if (operation) options.held_fds = operation->held_fds();
  options.orphan_stop = kind->orphan_stop(*launch, registry->timings);
  auto child = ChildProcess::spawn(options);
  if (!child) {
    std::string message = fmt::format("{}: {}. Command: {}. Working dir: {}", kind->spawn_failure(), child.error(),
                                      display, runtime->working_dir);
    write_process_log(word, message);
    discard_file();
    return std::unexpected(message);
  }

  auto entry = std::make_shared<SessionEntry>();
  entry->child = *child;
  entry->kind = kind;
  entry->run = run;
  entry->set_shared_file(launch->shared_file);

  auto row = CommandLogService::add_robot_command_log(std::string(kind->names().robot_type), nickname, *db, display);
  if (!row) {
    std::string message = fmt::format("Failed to add command log: {}", row.error());
    write_process_log(word, message);
    // Nobody could stop an unregistered child: it goes now.
    stop_group(*child, registry->timings.reap_limit);
    discard_file();
    return std::unexpected(message);
  }
  entry->command_log_id = row->id;

  auto out = (*child)->take_stdout();
  auto err = (*child)->take_stderr();

  // Registered before the relay starts, so a child that ends at once still finds its entry.
  registry->insert(nickname, entry);
  SessionContext context = context_of(app, *registry, db, nickname, entry);
  relay_command_events(registry->threads(), entry->child, out ? std::move(*out) : ChildStdout{},
                       err ? std::move(*err) : ChildStderr{}, registry->timings.reap_limit,
                       [context](const CommandEvent& event) { return handle_event(context, event); });
  if (!kind->relay_reports_end()) run_monitor(context);
  // Without a ready line of its own a kind runs once its child does.
  if (!kind->ready_line()) run->running();
  return entry;
}

}  // namespace

std::expected<std::shared_ptr<SessionEntry>, std::string> start_session(
    Application& app, const std::shared_ptr<SessionRegistry>& registry, std::shared_ptr<Connection> db,
    std::shared_ptr<const SessionKind> kind, const std::string& nickname) {
  std::shared_ptr<RobotRun> run;
  auto started = start_steps(app, registry, std::move(db), std::move(kind), nickname, run);
  if (!started && run) run->end(RunEnd::failure(started.error()));
  return started;
}

std::expected<std::string, std::string> start_command(Application& app, const std::shared_ptr<SessionRegistry>& registry,
                                                      std::shared_ptr<Connection> db,
                                                      const std::expected<void, std::string>& valid,
                                                      std::shared_ptr<const SessionKind> kind,
                                                      const std::string& nickname) {
  if (!valid) return std::unexpected(valid.error());
  std::string reply = kind->started_text(nickname);
  auto started = start_session(app, registry, std::move(db), std::move(kind), nickname);
  if (!started) return std::unexpected(started.error());
  return reply;
}

std::expected<std::string, std::string> stop_command(Application& app, SessionRegistry& registry,
                                                     std::shared_ptr<Connection> db, const SessionKind& kind,
                                                     const std::string& nickname) {
  if (stop_session(app, registry, std::move(db), nickname)) return kind.stop_sent_text(nickname);
  std::string text = kind.not_found_text(nickname);
  if (kind.logs_not_found()) write_process_log(kind.names().word, text);
  if (kind.not_found_is_error()) return std::unexpected(text);
  return text;
}

std::shared_ptr<SessionEntry> stop_session(Application& app, SessionRegistry& registry, std::shared_ptr<Connection> db,
                                           const std::string& nickname) {
  auto end = std::make_shared<SessionEnd>();
  auto entry = registry.take_for_stop(nickname, end);
  if (!entry) return nullptr;
  entry->stop();
  entry->claim_end();
  if (entry->run) entry->run->stopping();
  const SessionKind& kind = *entry->kind;
  if (kind.closes_row_at_stop() && db && entry->command_log_id) CommandLogService::close_run_row(db, *entry->command_log_id);
  SessionContext context = context_of(app, registry, db, nickname, entry);
  if (auto notice = kind.stopping_notice()) context.info(*notice);
  // A child that already ended is asked nothing: its files may be gone with it.
  std::chrono::milliseconds grace{0};
  // Before the child is asked to go: once it is gone, what it started outside its group
  // could no longer be told from anyone else's processes.
  entry->child->record_tree();
  if (!entry->child->try_wait()) grace = kind.request_stop(context);
  if (grace > std::chrono::milliseconds::zero() && kind.saves_at_stop() && entry->run) entry->run->saving();
  if (kind.discards_file_at_stop()) entry->discard_shared_file();
  registry.threads().start([context, grace, end] { watch_stop(context, grace, end); });
  return entry;
}

void stop_all_sessions(Application& app, SessionRegistry& registry, std::shared_ptr<Connection> db) {
  const auto& t = registry.timings;
  const auto limit = std::max({t.record_finalize_limit, t.rollout_finalize_limit, t.replay_grace}) +
                     2 * t.reap_limit + std::chrono::milliseconds(10s);
  registry.stop_all(limit, [&](const std::string& nickname) { (void)stop_session(app, registry, db, nickname); });
}

}  // namespace studio
