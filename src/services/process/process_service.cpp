#include "services/process/process_service.hpp"

#include <signal.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <iostream>
#include <thread>

#include <fmt/format.h>

#include "common/text.hpp"
#include "core/application.hpp"
#include "core/runtime.hpp"
#include "services/process/program_runner.hpp"

namespace studio {

namespace {

ProgramOutput run_tool(std::vector<std::string> argv, StdioMode output, std::chrono::milliseconds limit,
                       std::string* spawn_error = nullptr) {
  RunOptions options;
  options.spawn.argv = std::move(argv);
  options.spawn.stdout_mode = output;
  options.spawn.stderr_mode = output;
  // A tool that hangs must not hold its caller (a monitor, a stop) for ever.
  options.timeout = limit;
  auto result = ProgramRunner::run(std::move(options));
  if (!result) {
    if (spawn_error) *spawn_error = result.error();
    ProgramOutput failed;
    failed.status.code = -1;
    return failed;
  }
  return std::move(*result);
}

void write_stderr_line(const std::string& text) {
  std::string line = text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

bool ProcessService::is_process_alive(std::uint32_t pid, std::chrono::milliseconds tool_limit) {
  // A child of ours that died is gone even before its waiter reaped it: `ps` would still list
  // the zombie, and after the reaping the pid may already name someone else.
  if (auto own = ChildProcess::is_own_child_running(pid); own && !*own) return false;
  std::string spawn_error;
  auto result = run_tool({"ps", "-p", std::to_string(pid)}, StdioMode::Null, tool_limit, &spawn_error);
  if (!spawn_error.empty()) return false;
  return result.status.success();
}

std::expected<void, std::string> ProcessService::kill_process_tree(std::uint32_t pid) {
  // 0 would signal our own process group and anything above INT_MAX reads as -1: everyone.
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX))
    return std::unexpected(fmt::format("Failed to kill process {}: {}", pid, os_error_text(EINVAL)));
  const auto id = static_cast<pid_t>(pid);

  // Our children lead a group of their own; the whole group goes, grandchildren included,
  // also after the leader died, and never once the group is gone and its id may be reused.
  if (ChildProcess::is_own_child_running(pid)) {
    ChildProcess::signal_own_group(pid, SIGTERM);
    return {};
  }
  // Someone else's process: its children and then itself, each pinned by a pidfd, so a pid
  // that is freed meanwhile is never signalled. A process already gone is no error.
  signal_children_of(id, SIGTERM);
  signal_process(id, SIGTERM);
  return {};
}

void ProcessService::start_process_monitor(std::uint32_t pid, Application& app,
                                           std::shared_ptr<std::atomic<bool>> stop_flag, std::string event,
                                           Json payload, std::uint64_t initial_delay_secs, std::uint64_t interval_ms,
                                           std::optional<OnExit> on_exit) {
  MonitorTiming timing{std::chrono::milliseconds(initial_delay_secs * 1000), std::chrono::milliseconds(interval_ms)};
  start_process_monitor(pid, app, std::move(stop_flag), std::move(event), std::move(payload), timing,
                        std::move(on_exit));
}

void ProcessService::start_process_monitor(std::uint32_t pid, Application& app,
                                           std::shared_ptr<std::atomic<bool>> stop_flag, std::string event,
                                           Json payload, MonitorTiming timing, std::optional<OnExit> on_exit) {
  std::thread([pid, &app, stop_flag = std::move(stop_flag), event = std::move(event), payload = std::move(payload),
               timing, on_exit = std::move(on_exit)]() mutable {
    std::this_thread::sleep_for(timing.initial_delay);
    while (true) {
      std::this_thread::sleep_for(timing.interval);
      if (stop_flag->load()) return;
      if (is_process_alive(pid)) continue;
      // The owner may have stopped the child while we looked: its kill is no death to report.
      if (stop_flag->load()) return;
      if (payload.is_object()) payload["exit_code"] = nullptr;
      app.emit(event, payload.is_object() ? sorted_object(payload) : payload);
      if (on_exit && *on_exit) (*on_exit)();
      return;
    }
  }).detach();
}

void ProcessService::start_process_monitor_with_defaults(std::uint32_t pid, Application& app,
                                                         std::shared_ptr<ProcessMap> map,
                                                         std::shared_ptr<std::atomic<bool>> stop_flag,
                                                         std::string nickname, std::string event, Json payload,
                                                         OnRunClosed close_run, MonitorTiming timing) {
  auto watched_flag = stop_flag;
  OnExit on_exit = [map = std::move(map), watched_flag, nickname = std::move(nickname),
                    close_run = std::move(close_run)] {
    std::shared_ptr<ManagedProcess> removed;
    {
      std::lock_guard lock(map->mutex);
      auto it = map->entries.find(nickname);
      // A new run for the same nickname may have taken the slot since; that one is not ours.
      if (it != map->entries.end() && it->second && it->second->stop_flag == watched_flag) {
        removed = std::move(it->second);
        map->entries.erase(it);
      }
    }
    std::optional<ExitStatus> status;
    if (removed && removed->child) status = removed->child->wait_for(std::chrono::seconds(1));
    removed.reset();  // released without signalling anything
    if (close_run) close_run(status);
    else write_stderr_line("Failed to update command log: No database connection or command log ID");
  };
  start_process_monitor(pid, app, std::move(stop_flag), std::move(event), std::move(payload), timing,
                        std::move(on_exit));
}

}  // namespace studio
