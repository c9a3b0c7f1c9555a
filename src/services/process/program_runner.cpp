#include "services/process/program_runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "common/text.hpp"
#include "services/process/tree_stop.hpp"

namespace studio {

namespace {

using Clock = std::chrono::steady_clock;

// After the group was killed, output may still be held open by a process that left it; this
// long at most is spent draining before we stop reading.
constexpr std::chrono::milliseconds kDrainAfterKill{2000};
// What a finished run left running has this long after TERM.
constexpr std::chrono::milliseconds kLeftoverGrace{2000};
// With stop_at_exit, how often the child's end is looked at while its pipes stay quiet.
constexpr std::chrono::milliseconds kExitCheckInterval{20};

// Writes what the pipe takes now. SIGPIPE is held back on this thread so a child that closed
// its input early gives EPIPE here instead of ending the program.
bool write_some(int fd, std::string_view& pending) {
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  ssize_t n = ::write(fd, pending.data(), pending.size());
  int error = errno;
  if (n < 0 && error == EPIPE) {
    timespec zero{0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (n < 0) return error == EAGAIN || error == EINTR;
  pending.remove_prefix(static_cast<std::size_t>(n));
  return true;
}

}  // namespace

std::expected<ProgramOutput, std::string> ProgramRunner::run(RunOptions options) {
  if (options.input) options.spawn.stdin_mode = StdioMode::Pipe;
  auto spawned = ChildProcess::spawn(options.spawn);
  if (!spawned) return std::unexpected(spawned.error());
  auto output = collect(*spawned, options);
  // The run is over: what the program left running (a helper that left its group too) is not
  // the caller's to know of, and goes.
  if ((*spawned)->tree_running()) stop_group(*spawned, kLeftoverGrace);
  return output;
}

ProgramOutput ProgramRunner::collect(const std::shared_ptr<ChildProcess>& child, const RunOptions& options) {
  std::optional<UniqueFd> in = child->take_stdin();
  auto out = child->take_stdout();
  auto err = child->take_stderr();
  if (in && !options.input) in.reset();
  std::string_view pending = options.input ? std::string_view(*options.input) : std::string_view();
  if (in) ::fcntl(in->get(), F_SETFL, ::fcntl(in->get(), F_GETFL) | O_NONBLOCK);

  ProgramOutput result;
  std::optional<Clock::time_point> deadline;
  if (options.timeout) deadline = Clock::now() + *options.timeout;

  int out_fd = out ? out->fd.get() : -1;
  int err_fd = err ? err->fd.get() : -1;
  char buffer[16384];

  // One read into the stream's capture; false when nothing came (the stream may have ended).
  auto read_chunk = [&](int& fd, std::string& target) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return false;
    if (n < 0 && !result.read_error) result.read_error = os_error_text(errno);
    if (n <= 0) {
      fd = -1;
      return false;
    }
    std::size_t room = options.max_capture_bytes > target.size() ? options.max_capture_bytes - target.size() : 0;
    target.append(buffer, std::min<std::size_t>(room, static_cast<std::size_t>(n)));
    return true;
  };

  while (out_fd >= 0 || err_fd >= 0 || (in && in->valid())) {
    if (options.record_tree) child->record_tree();
    if (in && in->valid() && pending.empty()) in->reset();
    // Checked on every turn: a child that writes without pause never lets poll time out.
    if (deadline && Clock::now() >= *deadline) {
      if (result.timed_out) break;
      result.timed_out = true;
      child->signal_group(SIGKILL);
      in.reset();
      deadline = Clock::now() + kDrainAfterKill;
    }
    if (options.stop_at_exit && child->try_wait()) {
      // Everything the child wrote before it ended is in the pipes now; take it without
      // waiting for writers that outlive it.
      for (auto [fd, target] : {std::pair{&out_fd, &result.stdout_text}, std::pair{&err_fd, &result.stderr_text}}) {
        if (*fd < 0) continue;
        ::fcntl(*fd, F_SETFL, ::fcntl(*fd, F_GETFL) | O_NONBLOCK);
        while (*fd >= 0 && read_chunk(*fd, *target)) {
        }
      }
      break;
    }

    pollfd fds[3];
    int count = 0;
    int slots[3];
    if (out_fd >= 0) fds[count] = {out_fd, POLLIN, 0}, slots[count++] = 0;
    if (err_fd >= 0) fds[count] = {err_fd, POLLIN, 0}, slots[count++] = 1;
    if (in && in->valid()) fds[count] = {in->get(), POLLOUT, 0}, slots[count++] = 2;
    if (count == 0) break;

    long long wait_ms = -1;
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      wait_ms = std::clamp<long long>(left, 0, 1 << 30);
    }
    if (options.stop_at_exit && (wait_ms < 0 || wait_ms > kExitCheckInterval.count()))
      wait_ms = kExitCheckInterval.count();
    int ready = ::poll(fds, static_cast<nfds_t>(count), static_cast<int>(wait_ms));
    if (ready < 0 && errno != EINTR) {
      result.read_error = os_error_text(errno);
      break;
    }
    if (ready <= 0) continue;
    for (int i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      if (slots[i] == 2) {
        if ((fds[i].revents & (POLLERR | POLLHUP)) || !write_some(in->get(), pending)) in->reset();
        continue;
      }
      if (slots[i] == 0) read_chunk(out_fd, result.stdout_text);
      else read_chunk(err_fd, result.stderr_text);
    }
  }
  out.reset();
  err.reset();
  in.reset();

  if (deadline && !result.timed_out) {
    // Pipes closed but the child may linger (it closed its output early): the limit still holds.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
    auto status = child->wait_for(left.count() > 0 ? left : std::chrono::milliseconds(0));
    if (!status) {
      result.timed_out = true;
      child->signal_group(SIGKILL);
    }
  }
  // Output that could not be read says nothing of the run: the child goes, and is reaped.
  if (result.read_error) child->signal_group(SIGKILL);
  result.status = child->wait();
  return result;
}

std::expected<ProgramOutput, std::string> ProgramRunner::run(std::vector<std::string> argv,
                                                             std::optional<std::chrono::milliseconds> timeout) {
  RunOptions options;
  options.spawn.argv = std::move(argv);
  options.timeout = timeout;
  return run(std::move(options));
}

}  // namespace studio
