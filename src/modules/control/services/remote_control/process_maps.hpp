#pragma once
// The five remote-control registries, one shared state each, keyed by robot nickname.
#include <memory>

#include "services/process/managed_process.hpp"

namespace studio {

struct RemoteTeleopProcess : ProcessMap {};
struct RemoteRecordProcess : ProcessMap {};
struct RemoteReplayProcess : ProcessMap {};
struct RemoteRolloutProcess : ProcessMap {};
struct RemoteInferenceProcess : ProcessMap {};

template <class Map>
std::shared_ptr<Map> init_managed_processes() {
  return std::make_shared<Map>();
}

}  // namespace studio
