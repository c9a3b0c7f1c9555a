#pragma once
// After a comeback the kiosk page tells the operator once that the studio died and what its
// death cut short: the operator at the robot saw the screen go dark and may have been driving.
// Held for the program's life until the page takes it; a page loaded again later shows nothing.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace studio {

// "The studio stopped unexpectedly and was started again." and what the dead studio's watcher
// stopped (`stopped`), or that nothing ran; without a record (nullopt) only the first sentence.
std::string comeback_notice_text(const std::optional<std::vector<std::string>>& stopped);

// What the kiosk's screen says while it waits to start the studio again: that it stopped, what
// was stopped (nullopt while the dead studio's watcher has written no record), and when it
// starts again: in `left` (rounded up to whole seconds), at the time of day `at` when given;
// "in a moment" once the pause is over and the watcher's stops still run.
std::string comeback_pause_text(const std::optional<std::vector<std::string>>& stopped, std::chrono::milliseconds left,
                                const std::string& at);

// Set once at start-up, in a studio that came back.
void hold_comeback_notice(std::string text);
// The notice, the first time only: `take_kiosk_comeback_notice`.
std::optional<std::string> take_comeback_notice();

}  // namespace studio
