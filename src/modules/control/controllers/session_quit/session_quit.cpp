/*
 * Registers the work that ends robot sessions at quit, one step for each registry type. Nothing is
 * stopped at registration: each step looks up its registry and the database only when it runs, and
 * does nothing if the registry is absent.
 */
#include "modules/control/controllers/session_quit/session_quit.hpp"

#include <memory>

#include "core/application.hpp"
#include "database/database_manager.hpp"
#include "modules/control/services/kiosk_control/kiosk_host_service.hpp"
#include "modules/control/services/kiosk_control/kiosk_manual_drive_service.hpp"
#include "modules/control/services/remote_control/remote_session_registry.hpp"
#include "modules/control/services/session/supervised_session.hpp"

namespace studio {

namespace {

// The connection the stops close their rows on; none when the database never opened.
std::shared_ptr<Connection> quit_database(Application& app) {
  // A failed check becomes a null connection instead of an error, so a missing database does not
  // keep the sessions from being stopped.
  auto db = require_database(app.state<DatabaseManager>());
  return db ? *db : nullptr;
}

template <class Registry>
void add_sessions_quit(Application& app) {
  // The step holds a reference to the application, which must therefore outlive it.
  app.add_quit_step([&app] {
    if (auto registry = app.state<Registry>()) stop_all_sessions(app, *registry, quit_database(app));
  });
}

}  // namespace

void register_session_quit_steps(Application& app) {
  add_sessions_quit<RemoteTeleopProcess>(app);
  add_sessions_quit<RemoteRecordProcess>(app);
  add_sessions_quit<RemoteReplayProcess>(app);
  add_sessions_quit<RemoteRolloutProcess>(app);
  add_sessions_quit<RemoteInferenceProcess>(app);
  app.add_quit_step([&app] {
    if (auto host = app.state<KioskHostProcess>()) KioskHostService::stop_kiosk_hosts_at_quit(app, quit_database(app), *host);
  });
  // Manual drives are stopped without a connection, unlike the sessions and hosts above.
  app.add_quit_step([&app] {
    if (auto drive = app.state<KioskManualDriveProcess>()) KioskManualDriveService::stop_manual_drives_at_quit(*drive);
  });
}

}  // namespace studio
