#pragma once
// The kiosk must not stay dark when its program dies without a quit (the out-of-memory killer,
// a crash, WebKit's own abort): nobody at the robot can start it again. So in kiosk mode the
// process the robot started stays a small supervisor for the kiosk's life, and the studio runs
// in a fork of it. When the studio ends without an orderly quit or a stop signal, the supervisor
// waits for the studio's watcher to stop what the dead program ran, then forks a fresh studio:
// same executable, arguments, environment and working folder. Bounded by ComebackBound.
//
// The supervisor is single-threaded and does nothing but wait, so each fork starts from the
// state the robot started. A kill of the supervisor (or of the whole group) ends the kiosk for
// good: nothing is left to bring it back.
#include <filesystem>
#include <optional>
#include <string_view>

namespace studio {

inline constexpr std::string_view kComebackLogFile = "comeback.log";

// First thing in main(), after the watcher's own entry and before any thread. Returns in the
// studio (a fresh fork each time); the supervisor itself ends the process when the kiosk ends
// for good. Its lines go to standard error and to `log_dir`/"comeback.log".
void supervise_comebacks(const std::optional<std::filesystem::path>& log_dir);

}  // namespace studio
