#pragma once
// Supervision of long-lived children: liveness and stopping a process tree. Monitors run
// on threads their owners join.
#include <chrono>
#include <cstdint>
#include <expected>
#include <string>

#include "services/process/child_process.hpp"
#include "services/process/managed_process.hpp"

namespace studio {

namespace ProcessService {

// A `ps` that hangs is stopped after this long; the process then counts as gone, as when
// `ps` fails in any other way.
inline constexpr std::chrono::seconds kToolLimit{10};
bool is_process_alive(std::uint32_t pid, std::chrono::milliseconds tool_limit = kToolLimit);

std::expected<void, std::string> kill_process_tree(std::uint32_t pid);

}  // namespace ProcessService
}  // namespace studio
