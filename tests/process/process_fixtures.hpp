#pragma once
// Helpers of the process suites: reading the process table, counting our zombies and open
// descriptors, and capturing one of our own standard streams.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "common/file_io.hpp"
#include "support/bounded_wait.hpp"
#include "support/support.hpp"

namespace studio::test_support {

// The state letter of a process ('R', 'S', 'Z', ...) and its parent, from /proc; nullopt when
// the pid is gone.
struct ProcInfo {
  char state = '?';
  pid_t ppid = 0;
};
inline std::optional<ProcInfo> proc_info(pid_t pid) {
  const std::string text = read_process_file("/proc/" + std::to_string(pid) + "/stat").value_or(std::string());
  auto close = text.rfind(')');
  if (text.empty() || close == std::string::npos || close + 4 >= text.size()) return std::nullopt;
  ProcInfo info;
  info.state = text[close + 2];
  info.ppid = static_cast<pid_t>(std::stol(text.substr(close + 4)));
  return info;
}

inline int count_own_zombies() {
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto info = proc_info(static_cast<pid_t>(std::stol(name)));
    if (info && info->ppid == ::getpid() && info->state == 'Z') ++n;
  }
  return n;
}

inline int count_open_fds() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Polls `done` until it holds or the time runs out.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout = kWaitBound) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

// Sends what the program writes to fd 1 or 2 into a file while the object lives.
class CapturedStream {
 public:
  explicit CapturedStream(int fd) : fd_(fd) {
    std::fflush(fd == 1 ? stdout : stderr);
    saved_ = ::dup(fd_);
    int file = ::open(file_.path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ::dup2(file, fd_);
    ::close(file);
  }
  ~CapturedStream() { restore(); }
  // What was written so far, while still capturing.
  std::string peek() {
    std::fflush(fd_ == 1 ? stdout : stderr);
    return read_file(file_.path());
  }
  std::string finish() {
    restore();
    return read_file(file_.path());
  }

 private:
  struct File {
    TempDir dir;
    std::filesystem::path path() const { return dir / "captured"; }
  };
  void restore() {
    if (saved_ < 0) return;
    std::fflush(fd_ == 1 ? stdout : stderr);
    ::dup2(saved_, fd_);
    ::close(saved_);
    saved_ = -1;
  }
  int fd_;
  int saved_ = -1;
  File file_;
};

}  // namespace studio::test_support
