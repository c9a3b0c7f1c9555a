/*
 * Runs the program without a display: a window is only a labelled entry in a map, and emitted
 * events are recorded for callers to wait on, list or listen to. A run creates the windows, calls
 * the set-up hook, installs the quit signal handlers and then runs the loop body beside a beating
 * thread. Quit requests from code and from signals meet in one pipe, whose readable end is the
 * quit flag. The mutex guards windows, plugins, events and listeners, and is released before hooks
 * and listeners are called.
 */
#include "shell/headless/headless_shell.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <iostream>
#include <thread>

#include "core/main_loop_beat.hpp"
#include "core/supervisor_notice.hpp"
#include "web/app_context.hpp"
#include "core/application.hpp"

namespace studio {

namespace {

constexpr std::array<int, 3> kQuitSignals = {SIGTERM, SIGINT, SIGHUP};

// What the handler may touch: a lock-free descriptor and the signal's number.
std::atomic<int> quit_pipe{-1};
volatile sig_atomic_t quit_signal_number = 0;

void on_quit_signal(int signal_number) {
  // The write may change errno while the interrupted code has yet to read its own.
  const int saved = errno;
  quit_signal_number = signal_number;
  if (int fd = quit_pipe.load(); fd >= 0) (void)::write(fd, "q", 1);
  errno = saved;
}

}  // namespace

HeadlessShell::HeadlessShell(std::optional<std::filesystem::path> app_data_dir)
    : app_data_dir_(std::move(app_data_dir)) {
  int fds[2];
  // Non-blocking, so a full pipe cannot stall the signal handler; a full pipe already reads as a
  // quit request.
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
    quit_read_ = UniqueFd(fds[0]);
    quit_write_ = UniqueFd(fds[1]);
  }
}

HeadlessShell::~HeadlessShell() {
  if (!handles_signals_) return;
  for (std::size_t i = 0; i < kQuitSignals.size(); ++i) ::sigaction(kQuitSignals[i], &previous_actions_[i], nullptr);
  int expected = quit_write_.get();
  // Cleared only while it still holds this shell's descriptor, since a shell run later may have
  // stored its own.
  quit_pipe.compare_exchange_strong(expected, -1);
}

void HeadlessShell::request_quit() {
  if (quit_write_.valid()) (void)::write(quit_write_.get(), "q", 1);
}

bool HeadlessShell::quit_requested() const {
  if (!quit_read_.valid()) return false;
  pollfd ready{quit_read_.get(), POLLIN, 0};
  // A zero timeout only looks. The byte is not read here, so later calls see the request too.
  return ::poll(&ready, 1, 0) > 0;
}

std::optional<int> HeadlessShell::quit_signal() const {
  // A quit through request_quit() alone leaves the number 0 and gives nullopt; SIGTERM gives 15.
  if (!quit_requested() || quit_signal_number == 0) return std::nullopt;
  return static_cast<int>(quit_signal_number);
}

void HeadlessShell::add_plugin(std::string_view name) {
  std::lock_guard lock(mutex_);
  plugins_.emplace_back(name);
}

std::expected<std::filesystem::path, std::string> HeadlessShell::app_data_dir() {
  if (!app_data_dir_) return std::unexpected(std::string("unknown path"));
  return *app_data_dir_;
}

std::expected<std::filesystem::path, std::string> HeadlessShell::resource_dir() {
  if (resource_dir_) return *resource_dir_;
  return Shell::resource_dir();
}

std::shared_ptr<ShellWindow> HeadlessShell::window(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return nullptr;
  return it->second;
}

std::shared_ptr<HeadlessWindow> HeadlessShell::headless_window(const std::string& label) const {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

void HeadlessShell::emit_all(std::string_view event, const Json& payload) {
  RecordedEvent recorded{std::string(event), payload};
  std::vector<std::function<void(const RecordedEvent&)>> listeners;
  {
    std::lock_guard lock(mutex_);
    events_.push_back(recorded);
    // Copied so that listeners run unlocked and may call methods that take the mutex.
    listeners = listeners_;
  }
  events_changed_.notify_all();
  for (auto& l : listeners) l(recorded);
}

std::vector<std::string> HeadlessShell::plugins() const {
  std::lock_guard lock(mutex_);
  return plugins_;
}

std::vector<RecordedEvent> HeadlessShell::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::optional<RecordedEvent> HeadlessShell::wait_for_event(const std::string& name, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  std::optional<RecordedEvent> found;
  // The list is searched before any waiting, from the oldest event, so one recorded earlier is
  // returned at once.
  events_changed_.wait_for(lock, timeout, [&] {
    for (const auto& e : events_)
      if (e.name == name) {
        found = e;
        return true;
      }
    return false;
  });
  return found;
}

void HeadlessShell::on_event(std::function<void(const RecordedEvent&)> listener) {
  std::lock_guard lock(mutex_);
  listeners_.push_back(std::move(listener));
}

bool HeadlessShell::request_close(Application& app, const std::string& label) {
  // A refusal by the hook keeps the window.
  if (!app.on_window_event(WindowEvent{label, WindowEventKind::CloseRequested})) return false;
  std::lock_guard lock(mutex_);
  windows_.erase(label);
  return true;
}

int HeadlessShell::run(Application& app, const AppContext& context) {
  {
    std::lock_guard lock(mutex_);
    for (const auto& w : context.windows) windows_.emplace(w.label, std::make_shared<HeadlessWindow>(w.label));
  }
  if (auto setup = app.run_setup_hook(); !setup) {
    std::cerr << "error while running the set-up hook: " << setup.error() << "\n";
    return 1;
  }
  // Kept until the shell goes: a signal during the quit that follows the loop must not cut it short.
  if (!handles_signals_ && quit_write_.valid()) {
    quit_signal_number = 0;
    // Stored before the handlers go in: a signal that finds -1 here writes nothing, and the quit
    // would be lost.
    quit_pipe.store(quit_write_.get());
    struct sigaction action {};
    action.sa_handler = on_quit_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < kQuitSignals.size(); ++i) ::sigaction(kQuitSignals[i], &action, &previous_actions_[i]);
    // Keeps a second run from saving our own handler as the previous action.
    handles_signals_ = true;
    tell_supervisor_stop_signals();
  }
  int status = 0;
  {
    // A body has no event loop of its own to hang: the process beats while the body runs,
    // so a stopped or frozen process falls silent as a hung window would.
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
    std::thread beat([&] {
      std::unique_lock lock(mutex);
      while (!done) {
        beat_main_loop();
        // Setting done ends this wait early, so shutdown need not sit out the interval.
        changed.wait_for(lock, kMainLoopBeatInterval, [&] { return done; });
      }
    });
    // Also joins when the body throws; destroying a joinable thread would terminate the process.
    // The beat is ended after the join, so none can follow.
    struct EndBeat {
      std::mutex& mutex;
      std::condition_variable& changed;
      bool& done;
      std::thread& beat;
      ~EndBeat() {
        {
          std::lock_guard lock(mutex);
          done = true;
        }
        changed.notify_all();
        beat.join();
        end_main_loop_beat();
      }
    } end_beat{mutex, changed, done, beat};
    status = loop_body_ ? loop_body_(app) : 0;
  }
  tell_supervisor_quit();
  return status;
}

}  // namespace studio
