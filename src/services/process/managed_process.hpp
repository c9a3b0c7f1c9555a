#pragma once
// One supervised child as the process maps hold it: the child, its owner's stop flag and the
// command-log row that closes when it ends.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace studio {

class ChildProcess;

// When a monitor first looks (after `initial_delay` plus one `interval`) and how often after.
struct MonitorTiming {
  std::chrono::milliseconds initial_delay{15000};
  std::chrono::milliseconds interval{5000};
};
inline constexpr MonitorTiming kDefaultMonitorTiming{};

struct ManagedProcess {
  std::shared_ptr<ChildProcess> child;
  std::shared_ptr<std::atomic<bool>> stop_flag = std::make_shared<std::atomic<bool>>(false);
  std::optional<std::string> command_log_id;

  // Sets the stop flag and wakes the child's monitor at once.
  void stop() {
    {
      std::lock_guard lock(wake_mutex_);
      stop_flag->store(true);
    }
    wake_.notify_all();
  }
  // Sleeps `d` unless the child is stopped first; true when it was.
  bool sleep_unless_stopped(std::chrono::milliseconds d) {
    std::unique_lock lock(wake_mutex_);
    return wake_.wait_for(lock, d, [&] { return stop_flag->load(); });
  }

 private:
  std::mutex wake_mutex_;
  std::condition_variable wake_;
};

// A mutex-guarded map from robot nickname to its running child.
struct ProcessMap {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<ManagedProcess>> entries;
};

}  // namespace studio
