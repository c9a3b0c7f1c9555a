#include "main/startup_duties.hpp"

#include "database/database_manager.hpp"
#include "core/application.hpp"
#include "modules/control/services/kiosk_control/discovery_responder_service.hpp"

namespace studio {

// Dataset sync lands with its subsystem; until then this is the point where the set-up hook
// hands over.
void start_dataset_sync_startup_duties(Application&, DatabaseManager) {}

std::expected<void, std::string> start_kiosk_discovery_responder(Application&,
                                                                 std::shared_ptr<KioskHostProcess> kiosk_host) {
  return KioskDiscoveryResponderService::start(std::move(kiosk_host));
}

}  // namespace studio
