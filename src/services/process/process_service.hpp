#pragma once
// Supervision of long-lived children: liveness, stopping a process tree, one monitor thread
// per child that reports a child that went away by itself, and closing its command-log row.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/json.hpp"
#include "services/process/child_process.hpp"
#include "services/process/managed_process.hpp"

namespace studio {

class Application;

// When a monitor first looks (after `initial_delay` plus one `interval`) and how often after.
struct MonitorTiming {
  std::chrono::milliseconds initial_delay{15000};
  std::chrono::milliseconds interval{5000};
};
inline constexpr MonitorTiming kDefaultMonitorTiming{};

namespace ProcessService {

// A `ps` that hangs is stopped after this long; the process then counts as gone, as when
// `ps` fails in any other way.
inline constexpr std::chrono::seconds kToolLimit{10};
bool is_process_alive(std::uint32_t pid, std::chrono::milliseconds tool_limit = kToolLimit);

std::expected<void, std::string> kill_process_tree(std::uint32_t pid);

using OnExit = std::function<void()>;

void start_process_monitor(std::uint32_t pid, Application& app, std::shared_ptr<std::atomic<bool>> stop_flag,
                           std::string event, Json payload, std::uint64_t initial_delay_secs,
                           std::uint64_t interval_ms, std::optional<OnExit> on_exit = std::nullopt);
void start_process_monitor(std::uint32_t pid, Application& app, std::shared_ptr<std::atomic<bool>> stop_flag,
                           std::string event, Json payload, MonitorTiming timing,
                           std::optional<OnExit> on_exit = std::nullopt);

// Closes the owner's record of a run once its child is gone; given the exit status when the
// child went away by itself, none when the owner stopped it.
using OnRunClosed = std::function<void(std::optional<ExitStatus>)>;

// The owner's map entry for `nickname` is removed when the child goes away by itself (only
// while it is still the entry this monitor watches), then `close_run` closes its record.
void start_process_monitor_with_defaults(std::uint32_t pid, Application& app, std::shared_ptr<ProcessMap> map,
                                         std::shared_ptr<std::atomic<bool>> stop_flag, std::string nickname,
                                         std::string event, Json payload, OnRunClosed close_run,
                                         MonitorTiming timing = kDefaultMonitorTiming);

}  // namespace ProcessService
}  // namespace studio
