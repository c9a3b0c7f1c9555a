/*
 * Binds the command names for teleoperation, recording and replay to their services, so a request
 * by name runs the service function with the listed state, database and request arguments. Each
 * kind has a start that takes a whole config and a stop that takes only the robot's nickname. The
 * quoted names are what callers depend on, so they must stay as they are when a service function
 * is renamed.
 */
#include "modules/control/controllers/remote_control/remote_control_commands.hpp"

#include "core/command_table.hpp"
#include "database/database_param.hpp"
#include "modules/control/services/remote_control/remote_record_service.hpp"
#include "modules/control/services/remote_control/remote_replay_service.hpp"
#include "modules/control/services/remote_control/remote_teleop_service.hpp"

namespace studio {

void register_remote_control_commands(CommandTable& t) {
  t.async_blocking("start_remote_teleop", &RemoteTeleopService::start_teleop, app_handle(), shared_state<RemoteTeleopProcess>(),
          shared_database(), arg<RemoteTeleopConfig>("config"));
  t.sync("stop_remote_teleop", &RemoteTeleopService::stop_teleop, app_handle(), state<RemoteTeleopProcess>(),
         shared_database(), arg<std::string>("nickname"));
  // Both registries are passed because a recording takes pressed keys just as a teleoperation
  // does. The send time is optional, so a null is a legal value for it.
  t.sync("set_remote_teleop_keys", &RemoteTeleopService::update_keyboard_state, state<RemoteTeleopProcess>(),
         state<RemoteRecordProcess>(), arg<std::string>("nickname"), arg<std::vector<std::string>>("keys"),
         arg<std::optional<std::uint64_t>>("sentAtMs"));
  t.async_blocking("start_remote_record", &RemoteRecordService::start_record, app_handle(), shared_state<RemoteRecordProcess>(),
          shared_database(), arg<RemoteRecordConfig>("config"));
  t.sync("stop_remote_record", &RemoteRecordService::stop_record, app_handle(), state<RemoteRecordProcess>(),
         shared_database(), arg<std::string>("nickname"));
  t.async_blocking("start_remote_replay", &RemoteReplayService::start_replay, app_handle(), shared_state<RemoteReplayProcess>(),
          shared_database(), arg<RemoteReplayConfig>("config"));
  t.sync("stop_remote_replay", &RemoteReplayService::stop_replay, app_handle(), state<RemoteReplayProcess>(),
         shared_database(), arg<std::string>("nickname"));
  t.sync("discover_replay_datasets", &RemoteReplayService::discover_datasets);
}

}  // namespace studio
