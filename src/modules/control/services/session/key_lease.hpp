#pragma once
// A held key set is a lease its holder renews: a set that holds keys and is not followed by
// another within the lease's length is let go by the lease's own thread, whatever kept the
// holder quiet (a page that hangs, a link that lost its sets, a main loop that stopped turning).
// The thread lives beside the main loop, so a let-go never waits for the loop; a hung process
// as a whole is the watcher's to notice.
//
// Each set is applied with the lease's lock held, and so is each let-go, so a let-go can never
// land after a newer set and undo it. Lock order: the lease, then whatever `apply` and
// `release` take (a registry's lock).
#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "core/owned_threads.hpp"

namespace studio {

inline constexpr std::chrono::milliseconds kKeyLease{1000};

class KeyLease {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using Apply = std::function<std::expected<void, std::string>()>;
  using Release = std::function<void()>;

  // Tests give a clock they move by hand; the thread still sleeps on the real one, at most
  // one lease's length at a time.
  explicit KeyLease(std::chrono::milliseconds length = kKeyLease, Clock clock = {});
  KeyLease(const KeyLease&) = delete;
  KeyLease& operator=(const KeyLease&) = delete;
  ~KeyLease() { threads_.close(); }

  // Applies one set of `key` (a robot's key) through `apply`. A set that holds keys takes or
  // renews the key's lease, whose end calls `release`; a set of no keys ends it.
  std::expected<void, std::string> set(const std::string& key, bool holds_keys, const Apply& apply, Release release);
  // Whether the key's lease still runs (its let-go has not come yet).
  bool holds(const std::string& key);

 private:
  struct Held {
    std::chrono::steady_clock::time_point until;
    Release release;
  };
  void let_go_when_due();

  const std::chrono::milliseconds length_;
  const Clock clock_;
  std::mutex mutex_;
  std::map<std::string, Held> held_;  // guarded by mutex_
  bool watching_ = false;             // guarded by mutex_
  // Last member: its thread is joined before the rest goes.
  OwnedThreads threads_;
};

}  // namespace studio
