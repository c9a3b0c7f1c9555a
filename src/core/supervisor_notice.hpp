#pragma once
// The studio's side of the kiosk's supervisor (main/kiosk_supervisor.hpp): a pipe on which the
// studio tells it, before it ends, why it will end. Nothing is told without a supervisor.

namespace studio {

// In the studio, right after the supervisor forked it: the pipe's write end.
void attach_supervisor_notice(int write_end);
// Its loop has ended: an orderly quit.
void tell_supervisor_quit();
// After the shell installed its quit-signal handlers: TERM, INT and HUP are told to the
// supervisor as they arrive, before the shell's own handler runs, so a studio that is killed
// while it is too busy to quit is not brought back either.
void tell_supervisor_stop_signals();

// What the studio told before it ended.
struct SupervisorNotes {
  bool said_quit = false;
  int stop_signal = 0;  // the first one told; 0 for none
};
// In the supervisor, once the studio ended: what it told on the pipe's read end.
SupervisorNotes read_supervisor_notes(int read_end);

}  // namespace studio
