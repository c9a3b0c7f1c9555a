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

bool is_process_alive(std::uint32_t pid);

std::expected<void, std::string> kill_process_tree(std::uint32_t pid);

}  // namespace ProcessService
}  // namespace studio
