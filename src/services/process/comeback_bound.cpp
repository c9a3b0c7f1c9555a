/*
 * Turns the wait status of an ended program into a readable reason, a decision to restart or stay
 * down, and an exit status for the supervisor. The decision consults the bound last, and the
 * bound's list of past comebacks is the only state kept between calls. The caller therefore has to
 * pass the same bound for each end.
 */
#include "services/process/comeback_bound.hpp"

#include <signal.h>
#include <string.h>
#include <sys/wait.h>

#include <fmt/format.h>

namespace studio {

namespace {

std::string signal_name(int signal_number) {
  const char* abbreviation = ::sigabbrev_np(signal_number);
  return abbreviation ? fmt::format("SIG{}", abbreviation) : fmt::format("signal {}", signal_number);
}

}  // namespace

// Times must not run backwards between calls, as expiry only looks at the oldest entry. With
// comebacks at minutes 0, 1, 2, 3 and 4, a call at minute 9 is refused; at minute 10 the first has
// expired and the call succeeds.
bool ComebackBound::allow(Clock::time_point now) {
  while (!comebacks_.empty() && now - comebacks_.front() >= kComebackSpan) comebacks_.pop_front();
  // A refusal is not recorded, so repeated refusals do not prolong the wait.
  if (comebacks_.size() >= kMaxComebacks) return false;
  comebacks_.push_back(now);
  return true;
}

std::size_t ComebackBound::recent(Clock::time_point now) const {
  std::size_t n = 0;
  for (auto at : comebacks_)
    if (now - at < kComebackSpan) ++n;
  return n;
}

std::string describe_end(int wait_status) {
  if (WIFEXITED(wait_status)) return fmt::format("exit status {}", WEXITSTATUS(wait_status));
  if (WIFSIGNALED(wait_status)) {
    const int number = WTERMSIG(wait_status);
    if (number == SIGABRT) return "aborted (SIGABRT)";
    if (number == SIGKILL) return "killed by SIGKILL";
    return fmt::format("ended by {}{}", signal_name(number), WCOREDUMP(wait_status) ? ", core dumped" : "");
  }
  return fmt::format("wait status {}", wait_status);
}

ComebackDecision decide_comeback(const ProgramEnd& end, ComebackBound& bound, ComebackBound::Clock::time_point now) {
  const std::string how = describe_end(end.wait_status);
  // Tested before the wait status matters: a crash after the quit was announced still counts as a
  // quit.
  if (end.said_quit) return {false, fmt::format("The studio quit ({}); it is not started again.", how)};
  if (end.stop_signal != 0)
    return {false, fmt::format("The studio was told to stop ({}) and ended ({}); it is not started again.",
                               signal_name(end.stop_signal), how)};
  if (!bound.allow(now))
    return {false, fmt::format("The studio ended without a quit ({}) after coming back {} times within {} minutes; "
                               "it stays down until it is started again.",
                               how, kMaxComebacks, kComebackSpan.count())};
  // allow() has already added this comeback, so the first one reads "comeback 1 of at most 5".
  return {true, fmt::format("The studio ended without a quit ({}); it starts again once what it ran is stopped "
                            "(comeback {} of at most {} within {} minutes).",
                            how, bound.recent(now), kMaxComebacks, kComebackSpan.count())};
}

int supervisor_exit_status(const ProgramEnd& end, bool gave_up) {
  // A supervisor that gave up fails, so a service manager's restart on failure takes over.
  if (gave_up) return 1;
  if (WIFEXITED(end.wait_status)) return WEXITSTATUS(end.wait_status);
  // The shell's convention: SIGKILL (9) gives 137.
  if (WIFSIGNALED(end.wait_status)) return 128 + WTERMSIG(end.wait_status);
  return 1;
}

}  // namespace studio
