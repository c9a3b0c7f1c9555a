#pragma once
// The five remote-control session registries, one shared state each.
#include "modules/control/services/session/key_lease.hpp"
#include "modules/control/services/session/session_registry.hpp"

namespace studio {

using RemoteControlTimings = SessionTimings;
using RemoteSessionRegistry = SessionRegistry;

// The two whose children read held keys: each holds them as a lease of the page.
struct RemoteTeleopProcess : SessionRegistry {
  KeyLease key_lease;
};
struct RemoteRecordProcess : SessionRegistry {
  KeyLease key_lease;
};
struct RemoteReplayProcess : SessionRegistry {};
struct RemoteRolloutProcess : SessionRegistry {};
struct RemoteInferenceProcess : SessionRegistry {};

}  // namespace studio
