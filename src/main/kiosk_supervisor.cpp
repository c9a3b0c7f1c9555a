#include "main/kiosk_supervisor.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "common/file_io.hpp"
#include "common/unique_fd.hpp"
#include "services/log/log_service.hpp"
#include "services/process/comeback_pauses.hpp"
#include "services/process/orphan_watch.hpp"
#include "core/supervisor_notice.hpp"

namespace studio {
using namespace std::chrono_literals;

namespace {

constexpr std::array<int, 3> kStopSignals = {SIGTERM, SIGINT, SIGHUP};

// How long the next studio waits for the pause screen's end, so its window does not open
// under the screen's: a screen that does not end by then is no reason to wait longer.
constexpr auto kPauseScreenEndBound = 2s;

// How long a dead studio's watcher may take over its stops before the studio comes back
// anyway: well past the longest stop it gives.
constexpr auto kWatcherBound = 120s;

// The supervisor's, touched by its signal handler.
volatile sig_atomic_t supervisor_stop_signal = 0;
volatile sig_atomic_t studio_pid = 0;

void on_supervisor_stop_signal(int signal_number) {
  const int saved = errno;
  if (supervisor_stop_signal == 0) supervisor_stop_signal = signal_number;
  // The studio quits as it does for a signal of its own.
  if (const pid_t pid = studio_pid; pid > 0) ::kill(pid, signal_number);
  errno = saved;
}

void say(const std::optional<std::filesystem::path>& log_dir, const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
  if (log_dir) LogService::write_log_line(*log_dir / kComebackLogFile, "comeback", line);
}

bool is_watcher(pid_t pid) {
  std::istringstream words(read_process_file("/proc/" + std::to_string(pid) + "/cmdline").value_or(std::string()));
  std::string first, second;
  std::getline(words, first, '\0');
  std::getline(words, second, '\0');
  return second == kOrphanWatchArgument;
}

std::vector<pid_t> own_children() {
  std::istringstream file(
      read_process_file("/proc/self/task/" + std::to_string(::getpid()) + "/children").value_or(std::string()));
  std::vector<pid_t> out;
  for (pid_t pid; file >> pid;) out.push_back(pid);
  return out;
}

void reap_leftovers() {
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

// The dead studio's watcher came to us (we are the subreaper); its end means what the studio
// ran has been stopped. Leftovers it did not reach are reaped as they end.
void wait_for_old_watchers(const std::optional<std::filesystem::path>& log_dir) {
  std::vector<UniqueFd> watchers;
  for (pid_t pid : own_children())
    if (is_watcher(pid)) {
      UniqueFd fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
      if (fd.valid()) watchers.push_back(std::move(fd));
    }
  const auto until = std::chrono::steady_clock::now() + kWatcherBound;
  while (!watchers.empty()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      say(log_dir, "The dead studio's watcher is still stopping what it ran; the studio starts again all the same.");
      break;
    }
    std::vector<pollfd> ready;
    for (const auto& w : watchers) ready.push_back({w.get(), POLLIN, 0});
    const int n = ::poll(ready.data(), ready.size(), static_cast<int>(left.count()));
    if (n < 0 && errno != EINTR) break;
    std::vector<UniqueFd> running;
    for (std::size_t i = 0; i < ready.size(); ++i)
      if (!ready[i].revents) running.push_back(std::move(watchers[i]));
    watchers = std::move(running);
    reap_leftovers();
    if (supervisor_stop_signal != 0) return;
  }
  reap_leftovers();
}

void install_supervisor_handlers() {
  struct sigaction action {};
  action.sa_handler = on_supervisor_stop_signal;
  sigemptyset(&action.sa_mask);
  for (int signal_number : kStopSignals) ::sigaction(signal_number, &action, nullptr);
  // The studio's output may go to a pipe whose reader is gone; the supervisor's lines must not
  // end it.
  ::signal(SIGPIPE, SIG_IGN);
}

// The studio's environment: the robot's own, where the studio tells its notes and, after a
// death, which studio it comes back for.
struct StudioImage {
  std::vector<std::string> argv;
  std::vector<std::string> env;
  std::vector<char*> argv_pointers;
  std::vector<char*> env_pointers;
};

StudioImage studio_image(const std::vector<std::string>& argv, int write_end, pid_t comeback_of) {
  StudioImage image{argv, {}, {}, {}};
  const std::string key = std::string(kSupervisorNoticeVariable) + "=";
  const std::string comeback_key = std::string(kComebackOfVariable) + "=";
  for (char** entry = environ; *entry; ++entry)
    if (!std::string_view(*entry).starts_with(key) && !std::string_view(*entry).starts_with(comeback_key))
      image.env.emplace_back(*entry);
  image.env.push_back(key + std::to_string(write_end));
  if (comeback_of > 0) image.env.push_back(comeback_key + std::to_string(comeback_of));
  for (auto& text : image.argv) image.argv_pointers.push_back(text.data());
  image.argv_pointers.push_back(nullptr);
  for (auto& text : image.env) image.env_pointers.push_back(text.data());
  image.env_pointers.push_back(nullptr);
  return image;
}

// In a fork: the dispositions the robot started the supervisor with, and `mask`. Only calls a
// fork may make (see exec_studio).
void plain_signals_in_fork(const sigset_t& mask) {
  struct sigaction plain {};
  plain.sa_handler = SIG_DFL;
  sigemptyset(&plain.sa_mask);
  for (int signal_number : kStopSignals) ::sigaction(signal_number, &plain, nullptr);
  ::sigaction(SIGPIPE, &plain, nullptr);
  ::sigprocmask(SIG_SETMASK, &mask, nullptr);
}

// In the fork: the dispositions the robot started it with, then the executable afresh. Only
// calls a fork may make: the supervisor has threads of the libraries it loaded (WebKit's
// allocator starts one), and a lock one of them held at the fork would never be let go.
[[noreturn]] void exec_studio(const StudioImage& image, int write_end, const sigset_t& mask, pid_t supervisor) {
  // A kill of the supervisor ends the kiosk as its TERM does: the studio quits and stops what it
  // runs, rather than driving on with nothing to bring it back.
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() != supervisor) ::_exit(0);
  plain_signals_in_fork(mask);
  ::fcntl(write_end, F_SETFD, 0);
  ::execve("/proc/self/exe", image.argv_pointers.data(), image.env_pointers.data());
  ::_exit(127);
}

// Sleeps until `until` or a stop signal, reaping what of ours ends meanwhile: the stop signals
// are blocked but for the sleep itself, so one that comes just before it still ends it.
void pause_until(std::chrono::steady_clock::time_point until) {
  sigset_t stops, waiting;
  sigemptyset(&stops);
  for (int signal_number : kStopSignals) sigaddset(&stops, signal_number);
  ::sigprocmask(SIG_BLOCK, &stops, &waiting);
  for (int signal_number : kStopSignals) sigdelset(&waiting, signal_number);
  while (supervisor_stop_signal == 0) {
    const auto left = until - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) break;
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(left);
    const timespec span{static_cast<time_t>(whole.count()),
                        static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(left - whole).count())};
    ::ppoll(nullptr, 0, &span, &waiting);
    reap_leftovers();
  }
  ::sigprocmask(SIG_UNBLOCK, &stops, nullptr);
}

// The screen shown while the studio is down (a child running this executable as the pause
// screen), known by a pidfd so its end never signals another process that took its pid. An
// invalid descriptor when it could not be started: the pause goes on all the same.
UniqueFd start_pause_screen(const std::string& program, pid_t dead_studio,
                            std::chrono::steady_clock::time_point starts_at, pid_t supervisor) {
  const auto at = std::chrono::duration_cast<std::chrono::milliseconds>(starts_at.time_since_epoch()).count();
  std::vector<std::string> args = {program, std::string(kComebackPauseArgument), std::to_string(dead_studio),
                                   std::to_string(at)};
  std::vector<char*> pointers;
  for (auto& text : args) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only calls a fork may make, as for the studio; gone with the supervisor.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != supervisor) ::_exit(0);
    sigset_t none;
    sigemptyset(&none);
    plain_signals_in_fork(none);
    ::execve("/proc/self/exe", pointers.data(), environ);
    ::_exit(127);
  }
  if (pid < 0) return UniqueFd();
  return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
}

// Killed outright: it holds nothing. For the next studio its end is waited for within a bound;
// for a stop not at all.
void end_pause_screen(UniqueFd& screen, bool wait) {
  if (!screen.valid()) return;
  ::syscall(SYS_pidfd_send_signal, screen.get(), SIGKILL, nullptr, 0);
  if (wait) {
    pollfd ended{screen.get(), POLLIN, 0};
    ::poll(&ended, 1, static_cast<int>(std::chrono::milliseconds(kPauseScreenEndBound).count()));
  }
  screen.reset();
  reap_leftovers();
}

// Waits for the studio, reaping whatever else of ours ends meanwhile.
int wait_for_studio(pid_t pid) {
  while (true) {
    int status = 0;
    const pid_t got = ::waitpid(-1, &status, 0);
    if (got == pid) return status;
    if (got < 0 && errno != EINTR) return 0;
  }
}

}  // namespace

std::optional<ComebackPauseScreenAsk> comeback_pause_screen_asked(int argc, char** argv) {
  if (argc != 4 || std::string_view(argv[1]) != kComebackPauseArgument) return std::nullopt;
  try {
    const long pid = std::stol(argv[2]);
    const long long at = std::stoll(argv[3]);
    if (pid <= 0) return std::nullopt;
    return ComebackPauseScreenAsk{static_cast<pid_t>(pid),
                                  std::chrono::steady_clock::time_point(std::chrono::milliseconds(at))};
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<pid_t> take_comeback_of() {
  const char* text = std::getenv(kComebackOfVariable.data());
  if (!text) return std::nullopt;
  const std::string value = text;
  ::unsetenv(kComebackOfVariable.data());
  try {
    const long pid = std::stol(value);
    if (pid > 0) return static_cast<pid_t>(pid);
  } catch (...) {
  }
  return std::nullopt;
}

std::optional<int> take_supervisor_notice() {
  const char* text = std::getenv(kSupervisorNoticeVariable.data());
  if (!text) return std::nullopt;
  const std::string value = text;
  ::unsetenv(kSupervisorNoticeVariable.data());
  int fd = -1;
  try {
    fd = std::stoi(value);
  } catch (...) {
    return std::nullopt;
  }
  if (fd < 0 || ::fcntl(fd, F_GETFD) < 0) return std::nullopt;
  // What the studio starts must not hold the supervisor's pipe.
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  attach_supervisor_notice(fd);
  return fd;
}

void supervise_comebacks(const std::vector<std::string>& argv, const std::optional<std::filesystem::path>& log_dir) {
  // The dead studio's watcher and leftovers come to us, so their end can be waited for.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  install_supervisor_handlers();
  const pid_t supervisor = ::getpid();
  const auto hooked = first_comeback_pause_from(std::getenv(kFirstComebackPauseVariable.data()));
  ComebackPauses pauses(hooked.value_or(kFirstComebackPause));
  pid_t comeback_of = 0;
  sigset_t stops, previous;
  sigemptyset(&stops);
  for (int signal_number : kStopSignals) sigaddset(&stops, signal_number);
  while (true) {
    int pipe_ends[2];
    if (::pipe2(pipe_ends, O_CLOEXEC) != 0) {
      say(log_dir, "The studio runs without its supervisor: no pipe to it could be made.");
      return;
    }
    const StudioImage image = studio_image(argv, pipe_ends[1], comeback_of);
    // A stop signal comes either before the fork (seen below) or once the studio's pid is known.
    ::sigprocmask(SIG_BLOCK, &stops, &previous);
    if (supervisor_stop_signal != 0) ::_exit(0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(pipe_ends[0]);
      exec_studio(image, pipe_ends[1], previous, supervisor);
    }
    ::close(pipe_ends[1]);
    UniqueFd notes(pipe_ends[0]);
    if (pid < 0) {
      ::sigprocmask(SIG_SETMASK, &previous, nullptr);
      say(log_dir, "The studio runs without its supervisor: it could not be started apart from it.");
      notes.reset();
      // Unsupervised, as without a kiosk.
      return;
    }
    studio_pid = pid;
    ::sigprocmask(SIG_SETMASK, &previous, nullptr);

    ProgramEnd end;
    end.wait_status = wait_for_studio(pid);
    const auto died_at = std::chrono::steady_clock::now();
    studio_pid = 0;
    ::fcntl(notes.get(), F_SETFL, O_NONBLOCK);
    const auto told = read_supervisor_notes(notes.get());
    end.said_quit = told.said_quit;
    end.stop_signal = told.stop_signal;
    if (end.stop_signal == 0) end.stop_signal = supervisor_stop_signal;

    auto decision = decide_comeback(end, pauses, died_at);
    if (!decision.come_back) {
      // A quit or a stop is the kiosk's ordinary end: worth a line only when it failed.
      if (!WIFEXITED(end.wait_status) || WEXITSTATUS(end.wait_status) != 0) say(log_dir, decision.line);
      ::_exit(supervisor_exit_status(end));
    }
    say(log_dir, decision.line);
    // The screen says meanwhile what happened and when the studio is back, instead of black.
    UniqueFd screen = start_pause_screen(argv.empty() ? std::string("studio") : argv[0], pid,
                                         died_at + decision.pause, supervisor);
    wait_for_old_watchers(log_dir);
    // Nothing of the dead studio drives meanwhile: its watcher has stopped what it ran.
    if (supervisor_stop_signal == 0) pause_until(died_at + decision.pause);
    end_pause_screen(screen, supervisor_stop_signal == 0);
    comeback_of = pid;
    if (supervisor_stop_signal != 0) {
      say(log_dir, "The studio was told to stop while it was down; it is not started again.");
      ::_exit(128 + supervisor_stop_signal);
    }
  }
}

}  // namespace studio
