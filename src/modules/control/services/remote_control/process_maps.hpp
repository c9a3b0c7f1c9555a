#pragma once
// The five remote-control registries, one shared state each, keyed by robot nickname exactly
// as the start request gave it. Besides the running sessions a registry keeps what their
// starts and stops coordinate on: the session files, the ends of sessions still finishing
// after a stop, and one start lock per nickname.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "services/process/managed_process.hpp"
#include "services/process/process_service.hpp"

namespace studio {

// The waits of the session life cycles; tests shorten them.
struct RemoteControlTimings {
  std::chrono::milliseconds restart_pause{500};  // after stopping the nickname's old session
  MonitorTiming monitor = kDefaultMonitorTiming;
  std::chrono::milliseconds record_finalize_limit{30000};
  std::chrono::milliseconds replay_grace{5000};
  std::chrono::milliseconds rollout_finalize_limit{60000};
  std::chrono::milliseconds stop_poll{100};
  // How long a child may take to go after its tree was signalled before its group is killed.
  std::chrono::milliseconds reap_limit{2000};
};

// Signalled once a stopped session's child is gone and its watcher has finished.
class SessionEnd {
 public:
  void finish() {
    {
      std::lock_guard lock(mutex_);
      finished_ = true;
    }
    changed_.notify_all();
  }
  bool wait_for(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return finished_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool finished_ = false;
};

using StopFlag = std::shared_ptr<std::atomic<bool>>;

struct RemoteSessionRegistry : ProcessMap, std::enable_shared_from_this<RemoteSessionRegistry> {
  RemoteControlTimings timings;

  // Guarded by `mutex`: the file a running session shares with its child (the key-state
  // file), by the session's stop flag.
  std::map<StopFlag, std::filesystem::path> session_files;
  // Guarded by `mutex`: per nickname, the end of the latest stopped session still finishing.
  std::map<std::string, std::shared_ptr<SessionEnd>> ending;

  // Held for a whole start, so starts of one nickname never overlap.
  std::shared_ptr<std::mutex> start_lock(const std::string& nickname) {
    std::lock_guard lock(start_locks_mutex_);
    auto& slot = start_locks_[nickname];
    if (!slot) slot = std::make_shared<std::mutex>();
    return slot;
  }

  // The running session of `nickname`, or null.
  std::shared_ptr<ManagedProcess> find(const std::string& nickname) {
    std::lock_guard lock(mutex);
    auto it = entries.find(nickname);
    return it == entries.end() ? nullptr : it->second;
  }

  // Waits until the nickname's stopped session (if any) has finished, at most `timeout`.
  void wait_for_ending(const std::string& nickname, std::chrono::milliseconds timeout) {
    std::shared_ptr<SessionEnd> end;
    {
      std::lock_guard lock(mutex);
      auto it = ending.find(nickname);
      if (it != ending.end()) end = it->second;
    }
    if (end) end->wait_for(timeout);
  }

 private:
  std::mutex start_locks_mutex_;
  std::map<std::string, std::shared_ptr<std::mutex>> start_locks_;
};

struct RemoteTeleopProcess : RemoteSessionRegistry {};
struct RemoteRecordProcess : RemoteSessionRegistry {};
struct RemoteReplayProcess : RemoteSessionRegistry {};
struct RemoteRolloutProcess : RemoteSessionRegistry {};
struct RemoteInferenceProcess : RemoteSessionRegistry {};

template <class Map>
std::shared_ptr<Map> init_managed_processes() {
  return std::make_shared<Map>();
}

}  // namespace studio
