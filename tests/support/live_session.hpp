#pragma once
// The developer session tool kept running: its input stays open until the test closes it, so
// the test can signal the tool or end its input while its sessions run.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/unique_fd.hpp"
#include "services/process/child_process.hpp"

namespace studio::test_support {

class LiveSession {
 public:
  // `args` after the tool's name; `env` as for a spawn (set, or removed with nullopt). With
  // `as_user` the tool runs as that local user (uid and gid, no other groups), through setpriv.
  LiveSession(const std::vector<std::string>& args, std::vector<std::pair<std::string, std::optional<std::string>>> env,
              std::optional<uid_t> as_user = std::nullopt);
  // A tool still running is killed.
  ~LiveSession();
  LiveSession(const LiveSession&) = delete;
  LiveSession& operator=(const LiveSession&) = delete;

  bool started() const { return child_ != nullptr; }
  pid_t pid() const { return child_ ? static_cast<pid_t>(child_->pid()) : 0; }
  // One input line.
  void send(const std::string& line);
  void close_input() { input_.reset(); }
  std::optional<ExitStatus> wait_for_exit(std::chrono::milliseconds timeout) const;
  // Standard output (answers, events) and standard error (start-up lines) so far.
  std::string answers() const;
  std::string log() const;

 private:
  std::shared_ptr<ChildProcess> child_;
  UniqueFd input_;
  mutable std::mutex mutex_;
  std::string out_, err_;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> readers_;
};

}  // namespace studio::test_support
