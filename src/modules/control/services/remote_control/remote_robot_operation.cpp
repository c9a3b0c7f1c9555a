#include "modules/control/services/remote_control/remote_robot_operation.hpp"

#include <utility>

#include "modules/control/services/session/robot_operations.hpp"

namespace studio::RemoteRobotOperationService {

std::optional<std::string> remote_robot_operation(RemoteTeleopProcess& teleop, RemoteRecordProcess& record,
                                                  RemoteReplayProcess& replay, RemoteRolloutProcess& rollout,
                                                  RemoteInferenceProcess& inference, const std::string& nickname) {
  // A blank name (or one of at signs only) is no robot; the registries would key it as "".
  if (robot_key(nickname).empty()) return std::nullopt;
  const std::pair<SessionRegistry*, const char*> kinds[] = {
      {&teleop, "teleop"}, {&record, "recording"}, {&replay, "replay"}, {&rollout, "rollout"}, {&inference, "inference"},
  };
  for (const auto& [registry, kind] : kinds)
    if (registry->claim(nickname) != SessionRegistry::Claim::None) return std::string(kind);
  return std::nullopt;
}

}  // namespace studio::RemoteRobotOperationService
