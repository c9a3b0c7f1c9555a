#include "modules/control/controllers/remote_control/policy_run_commands.hpp"

#include "database/database_manager.hpp"
#include "core/command_table.hpp"
#include "modules/control/controllers/remote_control/remote_inference_controller.hpp"
#include "modules/control/controllers/remote_control/remote_rollout_controller.hpp"

namespace studio {

void register_policy_run_commands(CommandTable& t) {
  t.async("start_remote_rollout", &RemoteRolloutController::start_remote_rollout, app_handle(),
          state<RemoteRolloutProcess>(), maybe_state<DatabaseManager>(), arg<RemoteRolloutConfig>("config"));
  t.sync("stop_remote_rollout", &RemoteRolloutController::stop_remote_rollout, app_handle(),
         state<RemoteRolloutProcess>(), maybe_state<DatabaseManager>(), arg<std::string>("nickname"));
  t.async("start_remote_inference", &RemoteInferenceController::start_remote_inference, app_handle(),
          state<RemoteInferenceProcess>(), maybe_state<DatabaseManager>(), arg<RemoteInferenceConfig>("config"));
  t.sync("stop_remote_inference", &RemoteInferenceController::stop_remote_inference, app_handle(),
         state<RemoteInferenceProcess>(), maybe_state<DatabaseManager>(), arg<std::string>("nickname"));
}

}  // namespace studio
