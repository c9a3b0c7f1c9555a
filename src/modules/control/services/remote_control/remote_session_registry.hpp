#pragma once
// The five remote-control session registries, one shared state each.
#include "modules/control/services/session/session_registry.hpp"

namespace studio {

using RemoteControlTimings = SessionTimings;
using RemoteSessionRegistry = SessionRegistry;

struct RemoteTeleopProcess : SessionRegistry {};
struct RemoteRecordProcess : SessionRegistry {};
struct RemoteReplayProcess : SessionRegistry {};
struct RemoteRolloutProcess : SessionRegistry {};
struct RemoteInferenceProcess : SessionRegistry {};

}  // namespace studio
