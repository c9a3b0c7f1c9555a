#pragma once
// Waits of the tests, each with a bound of its own: a wait that runs out fails at once and
// names what it waited for, instead of holding the suite until CTest's backstop stops it.
#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "services/process/child_process.hpp"

namespace studio::test_support {

// Far beyond what anything a test waits for takes on a loaded two-core machine.
inline constexpr std::chrono::seconds kWaitBound{30};

inline std::string timed_out(std::chrono::milliseconds bound, const std::string& what) {
  return "timed out after " + std::to_string(bound.count()) + " ms waiting for " + what;
}

// Polls `condition` until it holds; a failure naming `what` once `bound` has run out.
inline ::testing::AssertionResult wait_until(const std::function<bool()>& condition, std::chrono::milliseconds bound,
                                             const std::string& what) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return ::testing::AssertionFailure() << timed_out(bound, what);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return ::testing::AssertionSuccess();
}

// The value of `future` once it is ready; nothing, and a failure naming `what`, once `bound`
// has run out. Whatever sets the value may still do so later: it must own its promise
// (`shared_promise` below), not borrow the caller's.
template <class T>
std::optional<T> get_within(std::future<T>& future, std::chrono::milliseconds bound, const std::string& what) {
  if (future.wait_for(bound) != std::future_status::ready) {
    ADD_FAILURE() << timed_out(bound, what);
    return std::nullopt;
  }
  return future.get();
}

// A promise a callback can hold by value, so it outlives a caller that stopped waiting.
template <class T>
std::shared_ptr<std::promise<T>> shared_promise() {
  return std::make_shared<std::promise<T>>();
}

// What a child writes until it closes the stream; nothing, and a failure naming `what`, when
// the stream is still open after `bound` (a child that hangs, or a write end left open).
inline std::optional<std::string> read_to_end_within(int fd, std::chrono::milliseconds bound,
                                                     const std::string& what) {
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd ready{fd, POLLIN, 0};
    int polled = left.count() > 0 ? ::poll(&ready, 1, static_cast<int>(left.count())) : 0;
    if (polled < 0 && errno == EINTR) continue;
    if (polled == 0) {
      ADD_FAILURE() << timed_out(bound, what) << "; read so far: " << text;
      return std::nullopt;
    }
    char buffer[4096];
    ssize_t n = polled < 0 ? -1 : ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

// The next line a child writes, without its newline (or what came before the stream ended);
// nothing, and a failure naming `what`, when no whole line came within `bound`. It reads one
// byte at a time, so what follows the line stays in the stream.
inline std::optional<std::string> read_line_within(int fd, std::chrono::milliseconds bound, const std::string& what) {
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (text.empty() || text.back() != '\n') {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd ready{fd, POLLIN, 0};
    int polled = left.count() > 0 ? ::poll(&ready, 1, static_cast<int>(left.count())) : 0;
    if (polled < 0 && errno == EINTR) continue;
    if (polled == 0) {
      ADD_FAILURE() << timed_out(bound, what) << "; read so far: " << text;
      return std::nullopt;
    }
    char c = 0;
    ssize_t n = polled < 0 ? -1 : ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return text;
    text.push_back(c);
  }
  text.pop_back();
  return text;
}

// The end of a child the test started; one that has not ended within `bound` has its tree
// killed and fails naming `what`.
inline std::optional<ExitStatus> wait_for_end(const ChildProcess& child, std::chrono::milliseconds bound,
                                              const std::string& what) {
  if (auto status = child.wait_for(bound)) return status;
  ADD_FAILURE() << timed_out(bound, what);
  child.signal_tree(SIGKILL);
  return std::nullopt;
}

// The same for a child made with fork(): its raw wait status, or nothing once it was killed
// for outliving `bound`.
inline std::optional<int> wait_for_exit(pid_t pid, std::chrono::milliseconds bound, const std::string& what) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  int status = 0;
  while (true) {
    pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid) return status;
    if (got < 0) {
      ADD_FAILURE() << "waitpid(" << pid << ") failed while waiting for " << what;
      return std::nullopt;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ADD_FAILURE() << timed_out(bound, what);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);  // SIGKILL cannot be refused: this ends
  return std::nullopt;
}

}  // namespace studio::test_support
