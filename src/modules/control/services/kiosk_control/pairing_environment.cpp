// Where the pairing takes its kiosk environment from: the kiosk environment settings, read
// anew on every call.
#include "modules/control/services/kiosk_control/pairing_service.hpp"
#include "modules/settings/services/kiosk_environment_service.hpp"

namespace studio {

const KioskPairingEnvironmentSource& KioskPairingService::kiosk_environment_source() {
  static const KioskPairingEnvironmentSource source{
      [] {
        auto path = KioskEnvironmentService::settings_file_path();
        auto read = path ? KioskEnvironmentService::get_settings_from_path(*path)
                         : std::expected<KioskEnvironmentSettings, std::string>(std::unexpected(path.error()));
        KioskEnvironmentSettings settings = read ? std::move(*read) : KioskEnvironmentService::default_settings();
        return KioskPairingEnvironment{settings.environment, settings.app_base_url, settings.api_base_url};
      },
      [] { return KioskEnvironmentService::current_storage_key(); }};
  return source;
}

}  // namespace studio
