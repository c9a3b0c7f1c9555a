#pragma once
// What the core does when a window's page is lost (its web process crashed or was killed): the
// keys the page held are held by no one, so every manual-drive bridge and every teleoperation
// or recording is told that none is pressed. Nothing is stopped: a recording, a replay, a
// calibration or the host runs on, and the reloaded page shows it.
#include <string_view>

namespace studio {

class Application;
struct WindowEvent;

// The program log's file for what happens to the windows' pages.
inline constexpr std::string_view kWindowLogFile = "window.log";

void release_keys_of_lost_page(Application& app, const WindowEvent& event);
// Logs that the window shows a plain message instead of its page from now on.
void log_page_given_up(Application& app, const WindowEvent& event);

}  // namespace studio
