/*
 * Gives the suites scratch folders, environment changes undone at scope end, small file helpers
 * and a way to run programs under a time bound. Files and scripts go through write_file(), and
 * run_process() collects both output streams before it reaps the program. Loading this code also
 * points the suite's lock folder at a temporary one, before main() runs, so programs started later
 * inherit it.
 */
#include "support.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "services/process/child_process.hpp"

extern char** environ;

namespace studio::test_support {
namespace fs = std::filesystem;

TempDir::TempDir() {
  // mkdtemp replaces the X's in this buffer, so the string afterwards holds the real path.
  std::string pattern = (fs::temp_directory_path() / "studio-test-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // A test may have taken away its own write or search permission on the folder, which would stop
  // the removal. The error code keeps the destructor from throwing.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

namespace {

// The serial-port locks of every suite's programs go in a folder of the suite's own, never in
// the machine's: suites running side by side name the same fake ports.
const struct SuiteLockDir {
  TempDir dir;
  SuiteLockDir() {
    // A folder set from outside wins, so a suite started by another suite shares its parent's
    // locks.
    if (!std::getenv("TANDRELL_LOCK_DIR")) setenv("TANDRELL_LOCK_DIR", dir.path().c_str(), 1);
  }
} suite_lock_dir;

}  // namespace

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // Copied at once, since the pointer from getenv may not survive the setenv below. A variable
  // that was set but empty is kept as "", distinct from one that was not set.
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  if (value) setenv(name_.c_str(), value->c_str(), 1);
  else unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
  if (old_) setenv(name_.c_str(), old_->c_str(), 1);
  else unsetenv(name_.c_str());
}

void write_file(const fs::path& path, const std::string& content) {
  // A bare file name has no parent, and create_directories would fail on an empty path.
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << content;
}

std::string read_file(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

std::vector<std::string> read_lines(const fs::path& path) {
  std::vector<std::string> lines;
  std::ifstream f(path, std::ios::binary);
  // A final newline adds no empty last line; a '\r' stays in its line.
  for (std::string line; std::getline(f, line);) lines.push_back(line);
  return lines;
}

void write_script(const fs::path& path, const std::string& content) {
  write_file(path, content);
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
}

std::shared_ptr<ChildProcess> spawn_quiet_script(const fs::path& dir, const std::string& body) {
  static std::atomic<int> n = 0;
  // The counter is shared by all callers in the process, so two scripts in one folder get
  // different names.
  auto path = dir / ("child" + std::to_string(++n));
  write_script(path, "#!/bin/sh\n" + body);
  SpawnOptions options;
  options.argv = {path.string()};
  options.stdout_mode = StdioMode::Null;
  options.stderr_mode = StdioMode::Null;
  auto child = ChildProcess::spawn(options);
  // The message is evaluated only when the expectation fails, so error() is not called on a child
  // that started. The caller then gets nullptr.
  EXPECT_TRUE(child) << child.error();
  return child ? *child : nullptr;
}

// Starts the program with its streams on two pipes, drains both together so that neither can fill
// up and block it, then waits for its exit. Throws when the pipes or the program cannot be
// started; an overrun is a test failure instead.
ProcessOutput run_process(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env,
                          const std::optional<fs::path>& cwd, std::chrono::milliseconds bound) {
  int out_pipe[2], err_pipe[2];
  // Close-on-exec keeps the pipe ends out of the program; the copies dup2 makes as 1 and 2 stay
  // open.
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (cwd) posix_spawn_file_actions_addchdir_np(&actions, cwd->c_str());

  std::vector<std::string> env_storage;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    // An override drops the inherited entry of the same name: with "HOME=/x" given, the old HOME
    // is left out, so the name does not appear twice.
    for (const auto& x : extra_env)
      if (x.substr(0, x.find('=')) == name) replaced = true;
    if (!replaced) env_storage.push_back(entry);
  }
  for (const auto& x : extra_env) env_storage.push_back(x);
  // Pointers are taken only once env_storage is complete, because growing it could move the
  // strings they point into.
  std::vector<char*> envp, args;
  for (auto& e : env_storage) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_copy = argv;
  for (auto& a : argv_copy) args.push_back(a.data());
  args.push_back(nullptr);

  pid_t pid;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its write ends, or the reads below would never see end of file.
  close(out_pipe[1]);
  close(err_pipe[1]);
  ProcessOutput result;
  // posix_spawnp returns the error number itself, so rc and not errno is reported.
  if (rc != 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    throw std::runtime_error(std::string("spawn failed: ") + std::strerror(rc));
  }
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_count = 2;
  const auto deadline = std::chrono::steady_clock::now() + bound;
  bool overran = false;
  while (open_count > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Less than a millisecond left truncates to 0 and counts as overrun, so poll never gets a
    // negative timeout, which would wait forever.
    if (left.count() <= 0) {
      overran = true;
      break;
    }
    int ready = poll(fds, 2, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    for (int i = 0; i < 2; ++i) {
      // A closed stream has fd -1, which poll ignores. POLLHUP is read like data, since output may
      // still be buffered when the writer is gone.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      } else {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  int status = 0;
  if (!overran) {
    // Both streams are closed, yet a program may close them and go on running.
    const auto end = std::chrono::steady_clock::now() + bound;
    // This wait has a fresh bound, so a run may take up to about twice `bound` before it is
    // killed.
    while (waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() >= end) {
        overran = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  if (overran) {
    std::string command;
    for (const auto& a : argv) command += (command.empty() ? "" : " ") + a;
    ADD_FAILURE() << "timed out after " << bound.count() << " ms waiting for `" << command
                  << "` to end and close its output\nstdout so far: " << result.out << "\nstderr so far: " << result.err;
    kill(pid, SIGKILL);
    for (auto& fd : fds)
      if (fd.fd >= 0) close(fd.fd);
    waitpid(pid, &status, 0);  // SIGKILL cannot be refused: this ends
    result.exit_code = -1;
    return result;
  }
  // A death by signal is told as a shell does: SIGKILL (9) gives 137.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

std::string studio_invoke_path() {
  const char* p = std::getenv("STUDIO_INVOKE");
  if (!p) throw std::runtime_error("STUDIO_INVOKE is not set (run the suite through ctest)");
  return p;
}

std::size_t count_of(const std::string& text, const std::string& word) {
  std::size_t n = 0;
  // Moving on by one character counts overlaps: "aa" stands twice in "aaa". An empty word counts
  // text.size() + 1 times.
  for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
  return n;
}

}  // namespace studio::test_support
