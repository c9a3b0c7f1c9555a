#pragma once
// The end of every supervised session when the program quits: teleoperation, recording,
// replay, rollout, inference, the kiosk host and the manual-drive bridge.
namespace studio {

class Application;

// Registers one quit step per kind with the application: each kind's sessions are stopped as
// its stop command stops them (its request, its grace, its finalisation), and the program
// goes on to its end once every tree is gone.
void register_session_quit_steps(Application& app);

}  // namespace studio
