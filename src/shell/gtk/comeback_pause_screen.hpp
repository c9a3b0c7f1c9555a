#pragma once
// What the kiosk's screen shows while its supervisor waits to start the studio again after a
// death: a robot's screen that goes black for minutes looks like a robot that is off, or one
// still driving. A small process of its own, started and ended by the supervisor, so the
// supervisor itself never touches a display and never waits on one.
#include <sys/types.h>

#include <chrono>
#include <filesystem>

namespace studio {

// Covers the screen until it is ended (the supervisor kills it): that the studio stopped, what
// the dead studio's watcher stopped (its record at `record`, read until it is there, left for
// the next studio to take), and when the studio starts again (`starts_at`, on the system's
// steady clock). Returns only when the display cannot be opened.
int run_comeback_pause_screen(const std::filesystem::path& record, pid_t dead_studio,
                              std::chrono::steady_clock::time_point starts_at);

}  // namespace studio
