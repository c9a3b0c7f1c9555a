#pragma once
// The kiosk must not stay dark when its program dies without a quit (the out-of-memory killer,
// a crash, WebKit's own abort): nobody at the robot can start it again. So in kiosk mode the
// process the robot started stays a small supervisor for the kiosk's life, and the studio runs
// in a fork of it. When the studio ends without an orderly quit or a stop signal, the supervisor
// waits for the studio's watcher to stop what the dead program ran and for a pause that grows
// with the deaths in a row (ComebackPauses), then forks a fresh studio: same executable,
// arguments, environment and working folder. It never gives up.
//
// The supervisor does nothing but wait; each studio is the executable started afresh (the fork
// execs at once), so it starts from the state the robot started. A kill of the supervisor ends
// the kiosk for good: its studio is sent TERM and quits as for a stop, since nothing is left to
// bring it back.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace studio {

inline constexpr std::string_view kComebackLogFile = "comeback.log";

// Where a supervised studio finds the write end of its pipe to the supervisor.
inline constexpr std::string_view kSupervisorNoticeVariable = "TANDRELL_KIOSK_SUPERVISOR_FD";

// Where a studio that comes back after a death finds the dead studio's pid.
inline constexpr std::string_view kComebackOfVariable = "TANDRELL_KIOSK_COMEBACK_OF";

// The argument that makes the executable the screen shown while the studio is down: the
// supervisor starts it after a death with the dead studio's pid and when the studio starts
// again, and kills it when the pause ends.
inline constexpr std::string_view kComebackPauseArgument = "--halvex-comeback-pause";

struct ComebackPauseScreenAsk {
  pid_t dead_studio = 0;
  std::chrono::steady_clock::time_point starts_at;
};
// What the supervisor asked of an executable started as the pause screen; nothing for any
// other start.
std::optional<ComebackPauseScreenAsk> comeback_pause_screen_asked(int argc, char** argv);

// In a studio the supervisor started after a death: the dead studio's pid (and the variable
// out of the environment). Nothing for a first start.
std::optional<pid_t> take_comeback_of();

// In a studio the supervisor started: takes the pipe it names (and the variable out of the
// environment, so nothing the studio starts sees it). Nothing for a studio started otherwise.
std::optional<int> take_supervisor_notice();

// First thing in main(), after the watcher's own entry, for a studio no supervisor started.
// Never returns: the supervisor starts the studio (`argv`, its environment) as a child, again
// after each end without a quit, and ends the process when the kiosk ends for good. Its lines
// go to standard error and to `log_dir`/"comeback.log"; should no child be possible, the
// studio runs in this process unsupervised (it returns).
void supervise_comebacks(const std::vector<std::string>& argv, const std::optional<std::filesystem::path>& log_dir);

}  // namespace studio
