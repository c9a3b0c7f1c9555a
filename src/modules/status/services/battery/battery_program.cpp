#include "modules/status/services/battery/battery_program.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "common/text.hpp"

extern char** environ;

namespace studio {
namespace {

constexpr std::chrono::milliseconds kPollInterval{50};

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Reads what is there without blocking. Returns false on a read error (errno set); `open`
// turns false at end of file.
bool drain(int fd, std::string& sink, bool& open) {
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      sink.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) {
      open = false;
      return true;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
    return false;
  }
}

}  // namespace

std::expected<BatteryProgramRun, std::string> run_battery_program(const std::filesystem::path& program,
                                                                  const std::filesystem::path& working_dir,
                                                                  std::chrono::milliseconds time_limit) {
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return std::unexpected("Failed to execute tandrell-battery: " + os_error_text(errno));
  Fd out_read(out_pipe[0]), out_write(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return std::unexpected("Failed to execute tandrell-battery: " + os_error_text(errno));
  Fd err_read(err_pipe[0]), err_write(err_pipe[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_write.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_write.get(), STDERR_FILENO);
  posix_spawn_file_actions_addchdir_np(&actions, working_dir.c_str());
  std::string program_text = program.native();
  char* argv[] = {program_text.data(), nullptr};
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  out_write.reset();
  err_write.reset();
  if (rc != 0) return std::unexpected("Failed to execute tandrell-battery: " + os_error_text(rc));

  ::fcntl(out_read.get(), F_SETFL, O_NONBLOCK);
  ::fcntl(err_read.get(), F_SETFL, O_NONBLOCK);

  BatteryProgramRun run;
  bool out_open = true, err_open = true;
  std::string collect_error;
  auto drain_both = [&] {
    if (collect_error.empty() && out_open && !drain(out_read.get(), run.out, out_open))
      collect_error = os_error_text(errno);
    if (collect_error.empty() && err_open && !drain(err_read.get(), run.err, err_open))
      collect_error = os_error_text(errno);
  };

  const auto started = std::chrono::steady_clock::now();
  int status = 0;
  for (;;) {
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done < 0) {
      if (errno == EINTR) continue;
      return std::unexpected("Failed while waiting for battery script: " + os_error_text(errno));
    }
    if (done == pid) break;
    if (std::chrono::steady_clock::now() - started >= time_limit) {
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      BatteryProgramRun timed_out;
      timed_out.timed_out = true;
      return timed_out;
    }
    // Waiting on the pipes instead of sleeping keeps them drained while the program runs.
    std::vector<pollfd> fds;
    if (out_open) fds.push_back({out_read.get(), POLLIN, 0});
    if (err_open) fds.push_back({err_read.get(), POLLIN, 0});
    ::poll(fds.data(), fds.size(), static_cast<int>(kPollInterval.count()));
    drain_both();
  }
  // What the program wrote before it exited is in the pipes; a descendant that still holds
  // them open must not keep us waiting, hence the non-blocking reads.
  drain_both();
  if (!collect_error.empty()) return std::unexpected("Failed to collect battery script output: " + collect_error);
  run.success = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return run;
}

}  // namespace studio
