#pragma once
// The stop every supervised child shares: its tree signalled, killed after a grace, and gone
// (also what left its group) before the stop returns.
#include <chrono>
#include <memory>

#include "services/process/child_process.hpp"

namespace studio {

// After a forced stop: gives the child's group `limit` to go, then kills it; returns once the
// child has been reaped.
void reap_after_kill(const std::shared_ptr<ChildProcess>& child, std::chrono::milliseconds limit);

// TERM to the child's whole group, KILL to what is left after `grace`, and the child reaped.
void stop_group(const std::shared_ptr<ChildProcess>& child, std::chrono::milliseconds grace);

}  // namespace studio
