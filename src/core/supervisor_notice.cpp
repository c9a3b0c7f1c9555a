/*
 * Passes one-byte notes through a pipe from a process that is about to end, and turns them back
 * into a summary on the reading side. The write end must be attached first, since both tell
 * functions do nothing while notice_fd is negative. tell_supervisor_stop_signals puts
 * on_stop_signal in front of the handlers already installed and keeps those in shell_handlers, so
 * that each signal is noted first and then passed on.
 */
#include "core/supervisor_notice.hpp"

#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace studio {

namespace {

constexpr std::array<int, 3> kStopSignals = {SIGTERM, SIGINT, SIGHUP};

int notice_fd = -1;
// Slot i belongs to kStopSignals[i]; on_stop_signal finds the handler to call by that shared
// index.
std::array<struct sigaction, kStopSignals.size()> shell_handlers{};

// One byte a note: 'q' for the quit, a letter for each stop signal.
char note_of(int signal_number) {
  switch (signal_number) {
    case SIGTERM: return 'T';
    case SIGINT: return 'I';
    case SIGHUP: return 'H';
  }
  return 'S';
}

int signal_of(char note) {
  switch (note) {
    case 'I': return SIGINT;
    case 'H': return SIGHUP;
  }
  // 'T' and the fallback 'S' of note_of both come back as SIGTERM.
  return SIGTERM;
}

void on_stop_signal(int signal_number, siginfo_t* info, void* context) {
  // The write may change errno, which the interrupted code may be about to read.
  const int saved = errno;
  const char note = note_of(signal_number);
  (void)::write(notice_fd, &note, 1);
  errno = saved;
  for (std::size_t i = 0; i < kStopSignals.size(); ++i) {
    if (kStopSignals[i] != signal_number) continue;
    const struct sigaction& shell = shell_handlers[i];
    if (shell.sa_flags & SA_SIGINFO) {
      if (shell.sa_sigaction) shell.sa_sigaction(signal_number, info, context);
    } else if (shell.sa_handler == SIG_DFL) {
      ::signal(signal_number, SIG_DFL);
      ::raise(signal_number);
    } else if (shell.sa_handler != SIG_IGN) {
      shell.sa_handler(signal_number);
    }
  }
}

}  // namespace

void attach_supervisor_notice(int write_end) { notice_fd = write_end; }

void tell_supervisor_quit() {
  if (notice_fd < 0) return;
  while (::write(notice_fd, "q", 1) < 0 && errno == EINTR) {
  }
}

void tell_supervisor_stop_signals() {
  if (notice_fd < 0) return;
  for (std::size_t i = 0; i < kStopSignals.size(); ++i) {
    struct sigaction current {};
    if (::sigaction(kStopSignals[i], nullptr, &current) != 0) continue;
    // Told once: a second call must not make our handler its own shell handler.
    if ((current.sa_flags & SA_SIGINFO) && current.sa_sigaction == on_stop_signal) continue;
    // Saved before ours is installed, because a signal may arrive straight afterwards and
    // on_stop_signal reads this slot.
    shell_handlers[i] = current;
    struct sigaction ours = current;
    ours.sa_sigaction = on_stop_signal;
    // Without SA_RESETHAND our handler stays for later signals; SA_SIGINFO selects its
    // three-argument form.
    ours.sa_flags = (shell_handlers[i].sa_flags & ~SA_RESETHAND) | SA_SIGINFO;
    ::sigaction(kStopSignals[i], &ours, nullptr);
  }
}

// Reads until end of file or an error, so on a blocking pipe it waits while a write end is open.
// The bytes "TIq" give stop_signal SIGTERM and said_quit true.
SupervisorNotes read_supervisor_notes(int read_end) {
  SupervisorNotes end;
  char notes[64];
  while (true) {
    const ssize_t n = ::read(read_end, notes, sizeof notes);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return end;
    for (ssize_t i = 0; i < n; ++i) {
      if (notes[i] == 'q') end.said_quit = true;
      else if (end.stop_signal == 0) end.stop_signal = signal_of(notes[i]);
    }
  }
}

}  // namespace studio
