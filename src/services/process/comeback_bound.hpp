#pragma once
// What the kiosk's supervisor decides when its program has ended: an orderly quit and a stop
// signal end the kiosk for good; any other end (a kill, an abort, a crash) brings the program
// back, at most five times within ten minutes, so a program that cannot live does not spin the
// robot's computer.
#include <chrono>
#include <cstddef>
#include <deque>
#include <string>

namespace studio {

inline constexpr std::size_t kMaxComebacks = 5;
inline constexpr std::chrono::minutes kComebackSpan{10};

// The comebacks of the recent span.
class ComebackBound {
 public:
  using Clock = std::chrono::steady_clock;
  // True, and the comeback counted, while fewer than five came within the span before `now`.
  bool allow(Clock::time_point now);
  std::size_t recent(Clock::time_point now) const;

 private:
  std::deque<Clock::time_point> comebacks_;
};

// How the program ended, as its supervisor saw it.
struct ProgramEnd {
  int wait_status = 0;        // as waitpid gave it
  bool said_quit = false;     // the program told its supervisor its loop ended (an orderly quit)
  int stop_signal = 0;        // TERM, INT or HUP seen by the program or its supervisor; 0 for none
};

struct ComebackDecision {
  bool come_back = false;
  // One line for standard error and the log, whatever was decided.
  std::string line;
};

// "killed by SIGKILL", "aborted (SIGABRT)", "exit status 101", ...
std::string describe_end(int wait_status);
// The supervisor's decision; a comeback is counted in `bound`.
ComebackDecision decide_comeback(const ProgramEnd& end, ComebackBound& bound, ComebackBound::Clock::time_point now);
// The exit status the supervisor ends with for the program's end.
int supervisor_exit_status(const ProgramEnd& end, bool gave_up);

}  // namespace studio
