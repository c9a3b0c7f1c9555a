#pragma once
// After a comeback the kiosk page tells the operator once that the studio died and what its
// death cut short: the operator at the robot saw the screen go dark and may have been driving.
// Held for the program's life until the page takes it; a page loaded again later shows nothing.
#include <optional>
#include <string>
#include <vector>

namespace studio {

// "The studio stopped unexpectedly and was started again." and what the dead studio's watcher
// stopped (`stopped`), or that nothing ran; without a record (nullopt) only the first sentence.
std::string comeback_notice_text(const std::optional<std::vector<std::string>>& stopped);

// Set once at start-up, in a studio that came back.
void hold_comeback_notice(std::string text);
// The notice, the first time only: `take_kiosk_comeback_notice`.
std::optional<std::string> take_comeback_notice();

}  // namespace studio
