#pragma once
// What the kiosk's supervisor decides when its program has ended: an orderly quit and a stop
// signal end the kiosk for good; any other end (a kill, an abort, a crash) brings the program
// back, always, after a pause that doubles with each death in a row: a robot's screen left
// dark needs someone to power the robot off and on, and a machine short of memory kills the
// program again and again for a while. The growing pause keeps a program that cannot live from
// spinning the robot's computer; a program that lived a while starts a new streak.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

namespace studio {

inline constexpr std::chrono::milliseconds kFirstComebackPause{1000};
inline constexpr std::chrono::milliseconds kLongestComebackPause{180000};
// A program that lived this long since the death before starts a new streak.
inline constexpr std::chrono::minutes kComebackCalm{10};

// The test hook that shortens the pauses: the first pause in milliseconds, the longest in
// proportion. Read by the supervisor from the environment it was started with, so only the
// robot's own start (here a test's) can set it.
inline constexpr std::string_view kFirstComebackPauseVariable = "TANDRELL_TEST_FIRST_COMEBACK_PAUSE_MS";
// The hook's value as the supervisor takes it: a whole number of milliseconds from 1 to the
// real first pause; nothing for any other text.
std::optional<std::chrono::milliseconds> first_comeback_pause_from(const char* text);

// The deaths of the current streak.
class ComebackPauses {
 public:
  using Clock = std::chrono::steady_clock;
  explicit ComebackPauses(std::chrono::milliseconds first = kFirstComebackPause);
  struct Comeback {
    std::size_t streak = 0;  // this death included
    std::chrono::milliseconds pause{0};
  };
  // A death at `now`, and the pause before the program comes back.
  Comeback record(Clock::time_point now);

 private:
  std::chrono::milliseconds first_;
  std::chrono::milliseconds longest_;
  std::optional<Clock::time_point> last_death_;
  std::size_t streak_ = 0;
};

// How the program ended, as its supervisor saw it.
struct ProgramEnd {
  int wait_status = 0;        // as waitpid gave it
  bool said_quit = false;     // the program told its supervisor its loop ended (an orderly quit)
  int stop_signal = 0;        // TERM, INT or HUP seen by the program or its supervisor; 0 for none
};

struct ComebackDecision {
  bool come_back = false;
  // How long after the death the program comes back (at the earliest: what it ran is stopped first).
  std::chrono::milliseconds pause{0};
  // One line for standard error and the log, whatever was decided.
  std::string line;
};

// "killed by SIGKILL", "aborted (SIGABRT)", "exit status 101", ...
std::string describe_end(int wait_status);
// "250 ms", "4 s", "3 min".
std::string describe_pause(std::chrono::milliseconds pause);
// The supervisor's decision; a comeback is counted in `pauses`.
ComebackDecision decide_comeback(const ProgramEnd& end, ComebackPauses& pauses, ComebackPauses::Clock::time_point now);
// The exit status the supervisor ends with for the program's end.
int supervisor_exit_status(const ProgramEnd& end);

}  // namespace studio
