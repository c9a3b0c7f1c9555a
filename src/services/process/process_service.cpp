#include "services/process/process_service.hpp"

#include <signal.h>
#include <unistd.h>

#include <climits>

#include <fmt/format.h>

#include "common/text.hpp"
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
  // Descendants that left the group are reached through the child's recorded tree.
  if (ChildProcess::is_own_child_running(pid)) {
    ChildProcess::signal_own_tree(pid, SIGTERM);
    return {};
  }
  // Someone else's process: its children and then itself, each pinned by a pidfd, so a pid
  // that is freed meanwhile is never signalled. A process already gone is no error.
  signal_children_of(id, SIGTERM);
  signal_process(id, SIGTERM);
  return {};
}

}  // namespace studio
