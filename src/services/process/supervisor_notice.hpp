#pragma once
// The studio's side of the kiosk's supervisor (main/kiosk_supervisor.hpp): a pipe on which the
// studio tells it, before it ends, why it will end. Nothing is told without a supervisor.
#include "services/process/comeback_bound.hpp"

namespace studio {

// In the studio, right after the supervisor forked it: the pipe's write end.
void attach_supervisor_notice(int write_end);
// Its loop has ended: an orderly quit.
void tell_supervisor_quit();
// After the shell installed its quit-signal handlers: TERM, INT and HUP are told to the
// supervisor as they arrive, before the shell's own handler runs, so a studio that is killed
// while it is too busy to quit is not brought back either.
void tell_supervisor_stop_signals();

// In the supervisor, once the studio ended: what it told, into `end`.
void read_supervisor_notes(int read_end, ProgramEnd& end);

}  // namespace studio
