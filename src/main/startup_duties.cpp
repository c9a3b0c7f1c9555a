/*
 * Starts the work that goes on beside the set-up. The dataset-sync duties run as a spawned task on
 * the application's runtime, so their caller does not wait for them, while the discovery responder
 * reports at once whether it started.
 */
#include "main/startup_duties.hpp"

#include <iostream>

#include "database/connection.hpp"
#include "database/database_manager.hpp"
#include "core/application.hpp"
#include "modules/control/services/kiosk_control/discovery_responder_service.hpp"
#include "modules/dataset_sync/services/upload_service.hpp"
#include "modules/status/services/battery/battery_service.hpp"

namespace studio {

namespace {
// Rows this run's transmissions claim are touched after this moment; the start-up reset
// leaves them alone.
const Timestamp kProcessStartedAt = Timestamp::now();
}  // namespace

void start_dataset_sync_startup_duties(Application& app, DatabaseManager database) {
  // The task holds its own copy of the connection handle but only a reference to the application,
  // which must therefore outlive it.
  app.runtime().spawn([&app, connection = database.connection()] {
    if (!connection) return;
    auto env = dataset_sync_environment(app);
    UploadService::register_on_startup(*connection, env, std::cerr);
    UploadService::retry_metadata_on_startup(*connection, env, kProcessStartedAt, std::cout, std::cerr);
  });
}

std::expected<void, std::string> start_kiosk_discovery_responder(Application& app,
                                                                 std::shared_ptr<KioskHostProcess> kiosk_host) {
  return KioskDiscoveryResponderService::start(std::move(kiosk_host), BatteryService::reader(app));
}

}  // namespace studio
