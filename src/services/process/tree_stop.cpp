#include "services/process/tree_stop.hpp"

#include <signal.h>

#include <optional>
#include <thread>

namespace studio {
using namespace std::chrono_literals;

namespace {

// How long a killed tree may take to be gone.
constexpr auto kKilledTreeLimit = 5s;
// Once killed, what joined the tree since (a helper started while it went) is killed at this
// pace too.
constexpr auto kKillAgainInterval = 200ms;

}  // namespace

void reap_after_kill(const std::shared_ptr<ChildProcess>& child, std::chrono::milliseconds limit) {
  if (!child) return;
  // uv going is not enough: the library program it ran may shrug off TERM and keep driving
  // the robot, and a helper may have left the group for a session of its own, so the whole
  // tree has to be gone.
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::optional<std::chrono::steady_clock::time_point> killed_at, last_kill;
  while (child->tree_running()) {
    const auto now = std::chrono::steady_clock::now();
    if (!killed_at && now >= deadline) {
      child->signal_tree(SIGKILL);
      killed_at = last_kill = now;
    } else if (last_kill && now - *last_kill >= kKillAgainInterval) {
      child->signal_tree(SIGKILL);
      last_kill = now;
    }
    // A process stuck in the kernel cannot be waited out; the leader's reaping still is.
    if (killed_at && now - *killed_at > kKilledTreeLimit) break;
    std::this_thread::sleep_for(10ms);
  }
  child->wait();
  // What ended outside the group was adopted by us: reaped now, not at the reaper's next look.
  reap_adopted_orphans();
}

void stop_group(const std::shared_ptr<ChildProcess>& child, std::chrono::milliseconds grace) {
  child->signal_tree(SIGTERM);
  reap_after_kill(child, grace);
}

}  // namespace studio
