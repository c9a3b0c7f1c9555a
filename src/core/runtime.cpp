/*
 * Sizes the task pool: at least four threads, even if hardware_concurrency reports 0.
 */
#include "core/runtime.hpp"

#include <algorithm>
#include <thread>

namespace studio {

std::size_t Runtime::default_task_threads() {
  return std::max<std::size_t>(4, std::thread::hardware_concurrency());
}

}  // namespace studio
