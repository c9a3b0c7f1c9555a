// Who counts as holding a child's output pipe: a process that can write into it (a helper of
// the child's tree), never one that holds only the program's read end, as any process the
// program forks does until its exec (a spawn by other code that a stop happens to see).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/unique_fd.hpp"
#include "services/process/pipe_holders.hpp"
#include "services/process/process_tree.hpp"

extern char** environ;

namespace studio {
namespace {

PinnedProcess pinned(pid_t pid) { return PinnedProcess(pid, UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)))); }

// `sleep 1000` with `fd` as its standard output, the rest of its streams on /dev/null.
pid_t spawn_sleep_writing_to(int fd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fd, 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::string program = "/bin/sleep", seconds = "1000";
  char* argv[] = {program.data(), seconds.data(), nullptr};
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : 0;
}

TEST(PipeHolders, AWriterHoldsThePipeAForkOfOursBeforeItsExecDoesNot) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  UniqueFd read_end(ends[0]), write_end(ends[1]);
  const auto pipe = pipe_of(read_end.get());
  ASSERT_TRUE(pipe);

  const pid_t writer = spawn_sleep_writing_to(write_end.get());
  ASSERT_NE(writer, 0);
  // As after a spawn: the program keeps only the read end.
  write_end.reset();
  // A copy of the program that has not exec'd: it holds every descriptor of ours. It waits on
  // a pipe of its own until told to go.
  int hold[2];
  ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);
  UniqueFd hold_read(hold[0]), hold_write(hold[1]);
  const pid_t forked = ::fork();
  if (forked == 0) {
    ::close(hold[1]);
    char byte;
    (void)::read(hold[0], &byte, 1);
    ::_exit(0);
  }
  ASSERT_GT(forked, 0);
  hold_read.reset();

  struct Case {
    const char* what;
    pid_t pid;
    bool holds;
  };
  const Case cases[] = {{"the writer", writer, true}, {"a fork of ours before its exec", forked, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(holds_any_pipe(pinned(c.pid), {*pipe}), c.holds);
  }

  hold_write.reset();
  ::kill(writer, SIGKILL);
  for (pid_t pid : {writer, forked}) {
    int raw = 0;
    ::waitpid(pid, &raw, 0);
  }
}

}  // namespace
}  // namespace studio
