#pragma once
// The shell's main loop beats at a steady pace while it turns, and whatever must notice a hung
// loop (the watcher, which does not hang with it) listens. Start-up sets the listener; a shell
// without one beats into nothing.
#include <atomic>
#include <chrono>

namespace studio {

inline constexpr std::chrono::milliseconds kMainLoopBeatInterval{250};

// Told true for a beat, false once the loop has ended in order (the quit that follows may take
// long, and is no hang).
inline std::atomic<void (*)(bool)>& main_loop_beat_listener() {
  static std::atomic<void (*)(bool)> listener{nullptr};
  return listener;
}

// From the main loop only: a beat from another thread would hide a hung loop.
inline void beat_main_loop() {
  if (auto listener = main_loop_beat_listener().load()) listener(true);
}
inline void end_main_loop_beat() {
  if (auto listener = main_loop_beat_listener().load()) listener(false);
}

}  // namespace studio
