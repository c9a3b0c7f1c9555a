#include "modules/control/controllers/remote_control/remote_control_commands.hpp"

#include "database/database_manager.hpp"
#include "core/command_table.hpp"
#include "modules/control/controllers/remote_control/remote_record_controller.hpp"
#include "modules/control/controllers/remote_control/remote_replay_controller.hpp"
#include "modules/control/controllers/remote_control/remote_teleop_controller.hpp"

namespace studio {

void register_remote_control_commands(CommandTable& t) {
  t.async("start_remote_teleop", &RemoteTeleopController::start_remote_teleop, app_handle(), state<RemoteTeleopProcess>(),
          maybe_state<DatabaseManager>(), arg<RemoteTeleopConfig>("config"));
  t.sync("stop_remote_teleop", &RemoteTeleopController::stop_remote_teleop, app_handle(), state<RemoteTeleopProcess>(),
         maybe_state<DatabaseManager>(), arg<std::string>("nickname"));
  t.sync("set_remote_teleop_keys", &RemoteTeleopController::set_remote_teleop_keys, state<RemoteTeleopProcess>(),
         state<RemoteRecordProcess>(), arg<std::string>("nickname"), arg<std::vector<std::string>>("keys"));
  t.async("start_remote_record", &RemoteRecordController::start_remote_record, app_handle(), state<RemoteRecordProcess>(),
          maybe_state<DatabaseManager>(), arg<RemoteRecordConfig>("config"));
  t.sync("stop_remote_record", &RemoteRecordController::stop_remote_record, app_handle(), state<RemoteRecordProcess>(),
         maybe_state<DatabaseManager>(), arg<std::string>("nickname"));
  t.async("start_remote_replay", &RemoteReplayController::start_remote_replay, app_handle(), state<RemoteReplayProcess>(),
          maybe_state<DatabaseManager>(), arg<RemoteReplayConfig>("config"));
  t.sync("stop_remote_replay", &RemoteReplayController::stop_remote_replay, app_handle(), state<RemoteReplayProcess>(),
         maybe_state<DatabaseManager>(), arg<std::string>("nickname"));
  t.sync("discover_replay_datasets", &RemoteReplayController::discover_replay_datasets);
}

}  // namespace studio
