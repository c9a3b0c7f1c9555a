// Where the pairing takes its kiosk environment from: the kiosk environment settings, read
// anew on every call.
#include "modules/control/services/kiosk_control/pairing_service.hpp"
#include "modules/settings/services/kiosk_environment_service.hpp"

namespace studio {
namespace {

// The addresses and the storage key fall back together: a key that failed while the
// addresses fell back would leave the pairing without a folder, and every call would make
// the robot a new device id.
KioskEnvironmentSettings settings_or_defaults() {
  auto path = KioskEnvironmentService::settings_file_path();
  if (!path) return KioskEnvironmentService::default_settings();
  auto read = KioskEnvironmentService::get_settings_from_path(*path);
  return read ? std::move(*read) : KioskEnvironmentService::default_settings();
}

}  // namespace

const KioskPairingEnvironmentSource& KioskPairingService::kiosk_environment_source() {
  static const KioskPairingEnvironmentSource source{
      [] {
        KioskEnvironmentSettings settings = settings_or_defaults();
        return KioskPairingEnvironment{settings.environment, settings.app_base_url, settings.api_base_url};
      },
      [] { return KioskEnvironmentService::storage_key_of(settings_or_defaults()); }};
  return source;
}

}  // namespace studio
