#pragma once
// The background work the set-up hook starts: the dataset-sync duties (desktop, once the
// database opened) and the discovery responder (kiosk). Each subsystem supplies its own.
#include <expected>
#include <memory>
#include <string>

namespace studio {

class Application;
class DatabaseManager;
struct KioskHostProcess;

void start_dataset_sync_startup_duties(Application& app, DatabaseManager database);
std::expected<void, std::string> start_kiosk_discovery_responder(Application& app,
                                                                 std::shared_ptr<KioskHostProcess> kiosk_host);

}  // namespace studio
