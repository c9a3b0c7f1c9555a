#pragma once
// What the kiosk's screen shows while its supervisor waits to start the studio again after a
// death: a robot's screen that goes black for minutes looks like a robot that is off, or one
// still driving. A small process of its own, started and ended by the supervisor, so the
// supervisor itself never touches a display and never waits on one.
#include <chrono>
#include <functional>
#include <string>

namespace studio {

// The screen's text with `left` until the studio starts again at `time_of_day` (empty once the
// pause is over); `settled` once what was stopped is known, so its change is said once.
struct ComebackPauseText {
  std::string text;
  bool settled = false;
};
using ComebackPauseTextOf = std::function<ComebackPauseText(std::chrono::milliseconds left, const std::string& time_of_day)>;

// Covers the screen until it is ended (the supervisor kills it), with the text of `text_of`
// counting down to `starts_at` (on the system's steady clock). Returns only when the display
// cannot be opened.
int run_comeback_pause_screen(std::chrono::steady_clock::time_point starts_at, ComebackPauseTextOf text_of);

}  // namespace studio
