#pragma once
// What the core does when a window's page is lost (its web process crashed or was killed): the
// keys the page held are held by no one, so every manual-drive bridge and every teleoperation
// or recording is told that none is pressed. Nothing is stopped by the loss: a recording, a
// replay, a calibration or the host runs on, and the reloaded page shows it. While the page is
// away the window names what runs and offers its own Stop, which ends every one of them.
#include <string>
#include <string_view>
#include <vector>

namespace studio {

class Application;
struct WindowEvent;

// The program log's file for what happens to the windows' pages.
inline constexpr std::string_view kWindowLogFile = "window.log";

void release_keys_of_lost_page(Application& app, const WindowEvent& event);
// Logs that the window shows a plain message instead of its page from now on.
void log_page_given_up(Application& app, const WindowEvent& event);

// What holds a robot now, oldest first, as the window names it: "robot host (arm)".
std::vector<std::string> running_operation_names(Application& app);
// The window's Stop: every run of the program through its own stop (the bridges and the host
// as Stop Robot stops them, each session as its Stop does, a recording saving), on the
// runtime's threads; returns at once. Logs what it stopped.
void stop_every_robot_operation(Application& app, const WindowEvent& event);

}  // namespace studio
