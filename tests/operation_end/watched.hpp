#pragma once
// This suite runs with the orphan watch on, as the program does, so every child it spawns
// carries the watch's marker and an operation's helpers can be told apart from anything else.
// The executable started as the watcher runs only that.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/file_io.hpp"
#include "services/process/child_process.hpp"
#include "services/process/marked_processes.hpp"
#include "services/process/orphan_watch.hpp"
#include "support/fake_uv.hpp"

extern char** environ;

namespace studio::test_support {

inline const bool kWatching = [] {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> words;
  for (std::size_t at = 0; at < all.size();) {
    const std::size_t end = all.find('\0', at);
    words.push_back(all.substr(at, end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  run_orphan_watch_if_asked(static_cast<int>(words.size()), argv.data());
  // Before gtest starts a thread, as the watch asks.
  return start_orphan_watch();
}();

// The marker entry a run of the fake uv carried ("NAME=<token>/<serial>"); empty without one.
inline std::string marker_of(const FakeUvRun& run) {
  auto it = run.env.find(std::string(kOrphanWatchMarker));
  return it == run.env.end() ? std::string() : std::string(kOrphanWatchMarker) + "=" + it->second;
}

// The running processes carrying exactly `marker`, as "pid (command line)" words; empty when
// none is left.
inline std::string marked_left(const std::string& marker) {
  const auto slash = marker.rfind('/');
  if (marker.empty() || slash == std::string::npos) return "no marker";
  const std::uint64_t serial = std::stoull(marker.substr(slash + 1));
  std::string left;
  for (const auto& p : find_marked(std::string_view(marker).substr(0, slash + 1), serial)) {
    std::string line = read_process_file("/proc/" + std::to_string(p.pid()) + "/cmdline").value_or("(gone)");
    for (char& c : line)
      if (c == '\0') c = ' ';
    left += (left.empty() ? "" : ", ") + std::to_string(p.pid()) + " (" + line + ")";
  }
  return left;
}

// Kills whatever carries `marker`, so a failed case leaves nothing to the next.
inline void kill_marked(const std::string& marker) {
  const auto slash = marker.rfind('/');
  if (marker.empty() || slash == std::string::npos) return;
  const std::uint64_t serial = std::stoull(marker.substr(slash + 1));
  for (const auto& p : find_marked(std::string_view(marker).substr(0, slash + 1), serial)) p.signal(SIGKILL);
}

// Shell lines that start a helper deaf to TERM in a session of its own, its output on
// /dev/null, and leave its pid in `dir`/`name` once it runs. A double fork leaves it with no
// parent of the tree at all.
inline std::string helper_lines(const std::filesystem::path& dir, const std::string& name, bool double_fork) {
  const std::string file = "'" + (dir / name).string() + "'";
  const std::string helper = "setsid sh -c \"trap '' TERM; echo \\$\\$ > " + file + ".part; mv " + file + ".part " +
                             file + "; exec sleep 1000\" </dev/null >/dev/null 2>&1 &";
  std::string lines = double_fork ? "( " + helper + " )\n" : helper + "\n";
  // On only once it runs: a fast end must still find it.
  lines += "while [ ! -f " + file + " ]; do sleep 0.02; done\n";
  return lines;
}

// A process the program started outside every operation and means to outlive it (the system
// browser the opener starts): no marker (or the given entry), a session of its own, its streams
// on /dev/null. Killed when the test lets it go, even by a failed assertion: left running it
// would hold the suite's output open after the suite ended.
class UnmarkedProcess {
 public:
  explicit UnmarkedProcess(PinnedProcess process) : process_(std::move(process)) {}
  ~UnmarkedProcess() { process_.signal(SIGKILL); }
  UnmarkedProcess(UnmarkedProcess&&) = default;
  UnmarkedProcess(const UnmarkedProcess&) = delete;
  UnmarkedProcess& operator=(const UnmarkedProcess&) = delete;

  bool running() const { return process_.running(); }
  bool signal(int signal_number) const { return process_.signal(signal_number); }

 private:
  PinnedProcess process_;
};

// Nullopt when it could not start.
inline std::optional<UnmarkedProcess> start_unmarked_process(const std::optional<std::string>& marker = std::nullopt) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e)
    if (!std::string_view(*e).starts_with(std::string(kOrphanWatchMarker) + "=")) env.emplace_back(*e);
  if (marker) env.push_back(*marker);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = "/bin/sleep", seconds = "1000";
  char* argv[] = {program.data(), seconds.data(), nullptr};
  posix_spawnattr_t attr;
  init_spawn_attributes(attr, POSIX_SPAWN_SETSID);
  posix_spawn_file_actions_t streams;
  posix_spawn_file_actions_init(&streams);
  for (int fd : {0, 1, 2}) posix_spawn_file_actions_addopen(&streams, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, program.c_str(), &streams, &attr, argv, envp.data());
  posix_spawn_file_actions_destroy(&streams);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::nullopt;
  UniqueFd fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!fd.valid()) {
    ::kill(pid, SIGKILL);
    return std::nullopt;
  }
  return UnmarkedProcess(PinnedProcess(pid, std::move(fd)));
}

}  // namespace studio::test_support
