#include "main/startup_duties.hpp"

#include "database/database_manager.hpp"
#include "main/application.hpp"

namespace studio {

// Dataset sync and the discovery responder land with their subsystems; until then these are
// the points where the set-up hook hands over.
void start_dataset_sync_startup_duties(Application&, DatabaseManager) {}

std::expected<void, std::string> start_kiosk_discovery_responder(Application&, std::shared_ptr<KioskHostProcess>) {
  return {};
}

}  // namespace studio
