#pragma once
// Relays a child's output, line by line, to up to three sinks: an event per line to the
// frontend, a rotating log file, and the program's own standard output or error. One reader
// thread per pipe feeds one thread per sink through unbounded channels; the caller does not
// wait for any of them. The threads are the application's, joined before it goes.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "services/log/line_channel.hpp"
#include "services/process/child_process.hpp"

namespace studio {

class Application;

using StopFlag = std::shared_ptr<std::atomic<bool>>;

// Counts the relay threads of one pipe still running; production code drops it, tests and
// benchmarks wait on it to know every sink has finished.
class RelayThreads {
 public:
  void started() {
    std::lock_guard lock(mutex_);
    ++running_;
  }
  void finished() {
    std::lock_guard lock(mutex_);
    --running_;
    changed_.notify_all();
  }
  bool wait_for(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return running_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int running_ = 0;
};

struct RelaySinks {
  std::optional<std::string> prefix;
  std::optional<std::string> event;                   // stream sink when set
  std::optional<std::filesystem::path> log_file;      // file sink when set
  bool terminal = false;                              // terminal sink when true
  bool terminal_to_stderr = false;
};

namespace LogService {

void start_logger(std::optional<ChildStdout> pipe, Application& app, StopFlag stop_flag,
                  std::optional<std::string> prefix, std::optional<std::string> event,
                  std::optional<std::filesystem::path> log_file, bool terminal, bool terminal_to_stderr);
void start_logger(std::optional<ChildStderr> pipe, Application& app, StopFlag stop_flag,
                  std::optional<std::string> prefix, std::optional<std::string> event,
                  std::optional<std::filesystem::path> log_file, bool terminal, bool terminal_to_stderr);

// The same relay for any readable descriptor, with a handle on its threads.
std::shared_ptr<RelayThreads> start_relay(UniqueFd pipe, Application& app, StopFlag stop_flag, RelaySinks sinks);

// The shell's rule for event names: nullopt when valid, else the refusal text.
std::optional<std::string> event_name_error(std::string_view event);

}  // namespace LogService
}  // namespace studio
