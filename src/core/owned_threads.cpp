/*
 * Keeps each thread in a slot with a flag that the thread raises last. start and count join the
 * flagged ones; close wakes the sleepers and joins whatever is left.
 */
#include "core/owned_threads.hpp"

namespace studio {

void OwnedThreads::start(std::function<void()> work) {
  std::lock_guard lock(mutex_);
  join_finished_locked();
  Slot slot;
  slot.thread = std::thread([work = std::move(work), done = slot.done] {
    work();
    done->store(true);
  });
  slots_.push_back(std::move(slot));
}

void OwnedThreads::join_finished_locked() {
  for (auto it = slots_.begin(); it != slots_.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = slots_.erase(it);
    } else {
      ++it;
    }
  }
}

bool OwnedThreads::sleep_unless_closing(std::chrono::milliseconds d) {
  std::unique_lock lock(mutex_);
  return closing_changed_.wait_for(lock, d, [&] { return closing_.load(); });
}

void OwnedThreads::close() {
  // Threads may start others while they end (a relay's sinks): join until none is left.
  while (true) {
    std::list<Slot> slots;
    {
      std::lock_guard lock(mutex_);
      // Set under the mutex, so a sleeper cannot test the flag, miss the notify and sleep on.
      closing_.store(true);
      slots = std::move(slots_);
      slots_.clear();
    }
    closing_changed_.notify_all();
    if (slots.empty()) return;
    // Joined with the mutex released, since an ending thread may still need it in start or
    // sleep_unless_closing.
    for (auto& slot : slots)
      if (slot.thread.joinable()) slot.thread.join();
  }
}

std::size_t OwnedThreads::count() {
  std::lock_guard lock(mutex_);
  join_finished_locked();
  return slots_.size();
}

}  // namespace studio
