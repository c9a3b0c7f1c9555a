/*
 * Binds command names for policy rollout, policy inference and the reads of running operations to
 * service functions, listing where each argument comes from: application handle, registries,
 * database or named request argument. Starts are registered with async_blocking and get their
 * registry through shared_state, while stops and reads are sync and use plain state where they
 * need a registry.
 */
#include "modules/control/controllers/remote_control/policy_run_commands.hpp"

#include "core/command_table.hpp"
#include "database/database_param.hpp"
#include "modules/control/services/remote_control/remote_inference_service.hpp"
#include "modules/control/services/remote_control/remote_robot_operation.hpp"
#include "modules/control/services/remote_control/remote_rollout_service.hpp"
#include "modules/control/services/session/robot_runs.hpp"

namespace studio {

void register_policy_run_commands(CommandTable& t) {
  t.async_blocking("start_remote_rollout", &RemoteRolloutService::start_rollout, app_handle(),
          shared_state<RemoteRolloutProcess>(), shared_database(), arg<RemoteRolloutConfig>("config"));
  t.sync("stop_remote_rollout", &RemoteRolloutService::stop_rollout, app_handle(), state<RemoteRolloutProcess>(),
         shared_database(), arg<std::string>("nickname"));
  t.async_blocking("start_remote_inference", &RemoteInferenceService::start_inference, app_handle(),
          shared_state<RemoteInferenceProcess>(), shared_database(), arg<RemoteInferenceConfig>("config"));
  t.sync("stop_remote_inference", &RemoteInferenceService::stop_inference, app_handle(), state<RemoteInferenceProcess>(),
         shared_database(), arg<std::string>("nickname"));
  // The nickname is the caller's only argument. All five registries go along so that the lookup
  // can cover every session kind, and a new kind needs its registry added here.
  t.sync("get_remote_robot_operation", &RemoteRobotOperationService::remote_robot_operation,
         state<RemoteTeleopProcess>(), state<RemoteRecordProcess>(), state<RemoteReplayProcess>(),
         state<RemoteRolloutProcess>(), state<RemoteInferenceProcess>(), arg<std::string>("nickname"));
  // Every operation holding a robot now, of every kind and in both modes.
  t.sync("get_robot_operations", &robot_operations_now, app_handle());
}

}  // namespace studio
