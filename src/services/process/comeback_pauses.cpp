/*
 * Turns a program's wait status and flags into a decision: stay down, or start again after a
 * pause. decide_comeback words the end, rules out a quit and then a stop signal, and only then
 * counts the death in the caller's ComebackPauses, which yields the pause. The streak lives in
 * that object, so the same one has to be passed for successive deaths.
 */
#include "services/process/comeback_pauses.hpp"

#include <signal.h>
#include <string.h>
#include <sys/wait.h>

#include <charconv>
#include <string_view>

#include <fmt/format.h>

#include "common/doubling_pause.hpp"

namespace studio {

namespace {

std::string signal_name(int signal_number) {
  const char* abbreviation = ::sigabbrev_np(signal_number);
  return abbreviation ? fmt::format("SIG{}", abbreviation) : fmt::format("signal {}", signal_number);
}

}  // namespace

std::optional<std::chrono::milliseconds> first_comeback_pause_from(const char* text) {
  if (!text) return std::nullopt;
  const std::string_view value(text);
  long long ms = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), ms);
  // The end check refuses trailing text such as "250ms", and a number too large for long long
  // arrives as an error.
  if (error != std::errc() || end != value.data() + value.size() || ms < 1 || ms > kFirstComebackPause.count())
    return std::nullopt;
  return std::chrono::milliseconds(ms);
}

// Scales the longest pause by the same ratio as the first, multiplying before the integer division
// to keep precision: a first pause of 250 ms gives 180000 * 250 / 1000 = 45000 ms.
ComebackPauses::ComebackPauses(std::chrono::milliseconds first)
    : first_(first), longest_(kLongestComebackPause * first.count() / kFirstComebackPause.count()) {}

ComebackPauses::Comeback ComebackPauses::record(Clock::time_point now) {
  // The gap is measured from death to death, so it includes the pause before the restart. Exactly
  // ten minutes already starts a new streak, and this death then counts as its first.
  if (last_death_ && now - *last_death_ >= kComebackCalm) streak_ = 0;
  last_death_ = now;
  ++streak_;
  return {streak_, doubled_pause(streak_, first_, longest_)};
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

std::string describe_pause(std::chrono::milliseconds pause) {
  const auto ms = pause.count();
  // Picks the largest unit that divides evenly, so nothing is rounded: 180000 gives "3 min", 90000
  // "90 s", 1500 "1500 ms". Zero divides by everything and is kept for "0 ms".
  if (ms % 60000 == 0 && ms > 0) return fmt::format("{} min", ms / 60000);
  if (ms % 1000 == 0 && ms > 0) return fmt::format("{} s", ms / 1000);
  return fmt::format("{} ms", ms);
}

ComebackDecision decide_comeback(const ProgramEnd& end, ComebackPauses& pauses, ComebackPauses::Clock::time_point now) {
  const std::string how = describe_end(end.wait_status);
  if (end.said_quit) return {false, {}, fmt::format("The studio quit ({}); it is not started again.", how)};
  if (end.stop_signal != 0)
    return {false, {}, fmt::format("The studio was told to stop ({}) and ended ({}); it is not started again.",
                                   signal_name(end.stop_signal), how)};
  const auto comeback = pauses.record(now);
  return {true, comeback.pause,
          fmt::format("The studio ended without a quit ({}); it starts again in {}, once what it ran is stopped "
                      "(death {} in a row).",
                      how, describe_pause(comeback.pause), comeback.streak)};
}

int supervisor_exit_status(const ProgramEnd& end) {
  if (WIFEXITED(end.wait_status)) return WEXITSTATUS(end.wait_status);
  // Follows the shell convention for a death by signal: SIGKILL (9) becomes 137.
  if (WIFSIGNALED(end.wait_status)) return 128 + WTERMSIG(end.wait_status);
  return 1;
}

}  // namespace studio
