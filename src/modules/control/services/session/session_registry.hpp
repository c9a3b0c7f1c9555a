#pragma once
// The registry of one kind of supervised session, keyed by the robot a nickname names
// (`robot_key`: "@ arm" and " arm" are "arm"), so a second spelling finds the robot's session:
// the running sessions, the ends of sessions still finishing after a stop, one start lock per
// robot, and the threads that serve its sessions. A running session whose child and tree have
// ended holds its robot no more, although its entry stays until its monitor has reported it.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/owned_threads.hpp"
#include "modules/control/services/session/robot_operations.hpp"
#include "modules/control/services/session/robot_runs.hpp"
#include "services/process/managed_process.hpp"
#include "services/process/process_service.hpp"

namespace studio {

// The waits of the session life cycles; tests shorten them.
struct SessionTimings {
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

// Keeps a nickname reserved in its owner's `starting` set from the hold of the lock that
// found it free until the start registered its child or gave up, so two starts give one child.
class StartReservation {
 public:
  // Reserves `nickname` unless `busy` (called with `mutex` held) says it is taken.
  template <class Busy>
  static std::optional<StartReservation> reserve(std::mutex& mutex, std::set<std::string>& starting,
                                                 const std::string& nickname, Busy busy) {
    std::lock_guard lock(mutex);
    if (busy() || starting.count(nickname)) return std::nullopt;
    starting.insert(nickname);
    return std::optional<StartReservation>(std::in_place, mutex, starting, nickname);
  }
  StartReservation(std::mutex& mutex, std::set<std::string>& starting, std::string nickname)
      : mutex_(&mutex), starting_(&starting), nickname_(std::move(nickname)) {}
  StartReservation(StartReservation&& other) noexcept
      : mutex_(std::exchange(other.mutex_, nullptr)),
        starting_(other.starting_),
        nickname_(std::move(other.nickname_)) {}
  StartReservation(const StartReservation&) = delete;
  StartReservation& operator=(const StartReservation&) = delete;
  StartReservation& operator=(StartReservation&&) = delete;
  ~StartReservation() {
    if (!mutex_) return;
    std::lock_guard lock(*mutex_);
    starting_->erase(nickname_);
  }

 private:
  std::mutex* mutex_;
  std::set<std::string>* starting_;
  std::string nickname_;
};

class SessionKind;

// One running session: the child, its stop flag and row, and the file it shares with its
// child (a key-state or stop-request file), which goes with the session.
struct SessionEntry : ManagedProcess {
  std::shared_ptr<const SessionKind> kind;
  // What the pages are told of the session; set before the entry is registered.
  std::shared_ptr<RobotRun> run;

  // The file shared with the child, while the session still has one.
  std::optional<std::filesystem::path> shared_file() const {
    std::lock_guard lock(file_mutex_);
    return shared_file_;
  }
  void set_shared_file(std::optional<std::filesystem::path> file) {
    std::lock_guard lock(file_mutex_);
    shared_file_ = std::move(file);
  }
  // Removes the file (once); later callers find none.
  void discard_shared_file();
  // Set once the child printed the kind's ready line.
  std::atomic<bool> ready{false};

  // The child's end is reported once: by whoever claims it first (the stop, the monitor or
  // the relay of a kind that reports the end itself).
  bool claim_end() { return !end_claimed_.exchange(true); }

 private:
  mutable std::mutex file_mutex_;
  std::optional<std::filesystem::path> shared_file_;
  std::atomic<bool> end_claimed_{false};
};

class SessionRegistry : public std::enable_shared_from_this<SessionRegistry> {
 public:
  virtual ~SessionRegistry() { close(); }

  SessionTimings timings;

  // Held for a whole start, so starts of one nickname never overlap.
  std::shared_ptr<std::mutex> start_lock(const std::string& nickname);
  // For kinds that refuse a second start instead of waiting for the first: reserves the
  // nickname unless it has a session, a start under way or a stopped session still ending.
  std::optional<StartReservation> reserve_start(const std::string& nickname);
  // Whether the nickname (any nickname) has a session, a start under way or a stopped
  // session still ending.
  bool busy(const std::string& nickname);
  // What holds the nickname: nothing, a session or a start under way, or only a stopped
  // session still ending.
  enum class Claim { None, Active, Ending };
  Claim claim(const std::string& nickname);
  // How the nickname's session holds its robot, for the one-operation rule; asks the registry
  // while it lives, and reads released once it is gone.
  RobotOperations::Holds holds(const std::string& nickname);
  bool any_busy();
  // A robot other than the nickname's with a session that runs (its nickname as its start gave
  // it) or only a stopped one still ending (its key), for a kind of which one runs at a time.
  struct OtherRobot {
    std::string nickname;
    bool ending = false;
  };
  std::optional<OtherRobot> other_robot(const std::string& nickname);

  // A start through the session skeleton, counted from its first step until it registered its
  // session or gave up: the quit waits for it and stops what it registered. Empty once the
  // quit has begun, so that no start slips in after the quit's last look.
  class StartUnderWay {
   public:
    explicit StartUnderWay(SessionRegistry& registry) : registry_(&registry) {}
    StartUnderWay(StartUnderWay&& other) noexcept : registry_(std::exchange(other.registry_, nullptr)) {}
    StartUnderWay(const StartUnderWay&) = delete;
    StartUnderWay& operator=(const StartUnderWay&) = delete;
    StartUnderWay& operator=(StartUnderWay&&) = delete;
    ~StartUnderWay();

   private:
    SessionRegistry* registry_;
  };
  std::optional<StartUnderWay> begin_start();

  // The running session of `nickname`, or null.
  std::shared_ptr<SessionEntry> find(const std::string& nickname);
  std::size_t size();
  void insert(const std::string& nickname, std::shared_ptr<SessionEntry> entry);
  // Removes the nickname's entry when it is still `entry`; true when it was.
  bool remove_if_current(const std::string& nickname, const std::shared_ptr<SessionEntry>& entry);
  // Removes the nickname's entry and, in the same step, marks it ending with `end`, so a start
  // that no longer finds the entry finds its end to wait for.
  std::shared_ptr<SessionEntry> take_for_stop(const std::string& nickname, const std::shared_ptr<SessionEnd>& end);
  // The stop marked with `end` is over: its mark goes and whoever waits for it goes on.
  void finish_stop(const std::string& nickname, const std::shared_ptr<SessionEnd>& end);
  // Waits until the nickname's stopped session (if any) has finished, at most `timeout`.
  void wait_for_ending(const std::string& nickname, std::chrono::milliseconds timeout);
  // The nicknames that have a running session, as their starts gave them (trimmed).
  std::vector<std::string> nicknames();
  // Waits until no session runs, starts or ends and every thread of the registry has finished
  // (a relay has handed over its child's end), at most `timeout`; true when it came to that.
  bool wait_until_settled(std::chrono::milliseconds timeout);
  // Stops every session with `stop` until nothing is left, at most `limit`: a start that was
  // under way registers its session later and is stopped on the next pass; begin_start
  // refuses from the first pass on. For the quit.
  void stop_all(std::chrono::milliseconds limit, const std::function<void(const std::string&)>& stop);

  // Runs `f` on the nickname's entry (null when absent) with the registry locked.
  template <class F>
  auto with_entry(const std::string& nickname, F f) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(robot_key(nickname));
    return f(it == entries_.end() ? nullptr : it->second.entry.get());
  }

  OwnedThreads& threads() { return threads_; }
  // Ends every session's threads and forces the running children down, their whole trees
  // within the reap limit. Called when the owner goes; a quit stops the sessions first as
  // their kinds say, so this is for what was left over.
  void close();

 private:
  struct Named {
    std::string nickname;  // as the start gave it, trimmed
    std::shared_ptr<SessionEntry> entry;
  };
  static bool gone(const SessionEntry& entry);

  std::mutex mutex_;
  std::map<std::string, Named> entries_;
  std::map<std::string, std::shared_ptr<SessionEnd>> ending_;
  std::set<std::string> starting_;  // guarded by mutex_
  std::size_t starts_under_way_ = 0;  // guarded by mutex_
  bool quitting_ = false;             // guarded by mutex_
  std::mutex start_locks_mutex_;
  std::map<std::string, std::shared_ptr<std::mutex>> start_locks_;
  // Last member: its threads are joined before the rest of the registry goes.
  OwnedThreads threads_;
};

template <class Map>
std::shared_ptr<Map> init_managed_processes() {
  return std::make_shared<Map>();
}

}  // namespace studio
