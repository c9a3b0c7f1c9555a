#include "modules/control/services/session/key_lease.hpp"

#include <algorithm>

namespace studio {

KeyLease::KeyLease(std::chrono::milliseconds length, Clock clock)
    : length_(length), clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })) {}

std::expected<void, std::string> KeyLease::set(const std::string& key, bool holds_keys, const Apply& apply,
                                               Release release) {
  std::lock_guard lock(mutex_);
  auto applied = apply();
  if (!holds_keys) {
    held_.erase(key);
    return applied;
  }
  // Renewed whether or not the set reached its child: a let-go of a child that is gone does nothing.
  held_[key] = Held{clock_() + length_, std::move(release)};
  if (!watching_ && !threads_.closing()) {
    watching_ = true;
    threads_.start([this] { let_go_when_due(); });
  }
  return applied;
}

bool KeyLease::holds(const std::string& key) {
  std::lock_guard lock(mutex_);
  return held_.count(key) > 0;
}

void KeyLease::let_go_when_due() {
  std::unique_lock lock(mutex_);
  while (!held_.empty() && !threads_.closing()) {
    const auto now = clock_();
    auto next = std::chrono::steady_clock::time_point::max();
    for (auto it = held_.begin(); it != held_.end();) {
      if (it->second.until <= now) {
        it->second.release();
        it = held_.erase(it);
      } else {
        next = std::min(next, it->second.until);
        ++it;
      }
    }
    if (held_.empty()) break;
    // Every lease is as long as the others, so one taken while this sleeps ends after `next`.
    const auto wait = std::clamp(std::chrono::ceil<std::chrono::milliseconds>(next - now),
                                 std::chrono::milliseconds(1), length_);
    lock.unlock();
    threads_.sleep_unless_closing(wait);
    lock.lock();
  }
  watching_ = false;
}

}  // namespace studio
