// What the studio tells its kiosk supervisor before it ends: its quit, and a stop signal the
// moment it arrives, ahead of the shell's own handler, which still runs.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/unique_fd.hpp"
#include "core/supervisor_notice.hpp"

namespace studio {
namespace {

volatile sig_atomic_t shell_saw = 0;
void plain_handler(int number) { shell_saw = number; }
void info_handler(int number, siginfo_t*, void*) { shell_saw = number; }

TEST(SupervisorNotice, TheQuitAndAStopSignalReachTheSupervisorAndTheShellStillHandlesIt) {
  struct Case {
    const char* what;
    bool siginfo;  // the shell's handler takes siginfo (newer GLib does)
    bool quits;
    int expected_signal;
  };
  const Case cases[] = {
      {"HUP, plain shell handler", false, false, SIGHUP},
      {"HUP, shell handler with siginfo", true, false, SIGHUP},
      {"HUP, then the loop's end", false, true, SIGHUP},
  };
  struct sigaction saved {};
  ASSERT_EQ(::sigaction(SIGHUP, nullptr, &saved), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
    UniqueFd read_end(ends[0]), write_end(ends[1]);
    struct sigaction shell {};
    sigemptyset(&shell.sa_mask);
    if (c.siginfo) {
      shell.sa_sigaction = info_handler;
      shell.sa_flags = SA_SIGINFO;
    } else {
      shell.sa_handler = plain_handler;
    }
    ASSERT_EQ(::sigaction(SIGHUP, &shell, nullptr), 0);
    attach_supervisor_notice(write_end.get());
    tell_supervisor_stop_signals();
    shell_saw = 0;
    ::raise(SIGHUP);
    EXPECT_EQ(shell_saw, SIGHUP) << "the shell's own handler ran";
    if (c.quits) tell_supervisor_quit();
    const auto end = read_supervisor_notes(read_end.get());
    EXPECT_EQ(end.stop_signal, c.expected_signal);
    EXPECT_EQ(end.said_quit, c.quits);
    attach_supervisor_notice(-1);
    ::sigaction(SIGHUP, &saved, nullptr);
  }
}

}  // namespace
}  // namespace studio
