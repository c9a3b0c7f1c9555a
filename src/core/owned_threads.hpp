#pragma once
// Threads with an owner: joined as soon as another starts once they have finished, the rest
// when the owner closes. Closing asks every thread to end at once; a thread looks at
// closing() wherever it waits.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace studio {

class OwnedThreads {
 public:
  OwnedThreads() = default;
  OwnedThreads(const OwnedThreads&) = delete;
  OwnedThreads& operator=(const OwnedThreads&) = delete;
  ~OwnedThreads() { close(); }

  void start(std::function<void()> work);
  void close();
  bool closing() const { return closing_.load(); }
  // Sleeps `d` unless closing begins first; true when it did.
  bool sleep_unless_closing(std::chrono::milliseconds d);
  // Threads started and not yet joined.
  std::size_t count();

 private:
  struct Slot {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
  };
  void join_finished_locked();

  std::mutex mutex_;
  std::condition_variable closing_changed_;
  std::atomic<bool> closing_{false};
  std::list<Slot> slots_;
};

}  // namespace studio
