#pragma once
// Which remote-control session holds a robot now, for a page that did not start it (one
// loaded or reloaded while it runs): the core's registries are the only record that outlives
// the page.
#include <optional>
#include <string>

#include "modules/control/services/remote_control/remote_session_registry.hpp"

namespace studio::RemoteRobotOperationService {

// The kind of the robot's session as the page names it ("teleop", "recording", "replay",
// "rollout", "inference"), or none. A session still starting, or stopped and still ending (a
// recording saving), counts: the robot is not free for another start until it has gone.
std::optional<std::string> remote_robot_operation(RemoteTeleopProcess& teleop, RemoteRecordProcess& record,
                                                  RemoteReplayProcess& replay, RemoteRolloutProcess& rollout,
                                                  RemoteInferenceProcess& inference, const std::string& nickname);

}  // namespace studio::RemoteRobotOperationService
