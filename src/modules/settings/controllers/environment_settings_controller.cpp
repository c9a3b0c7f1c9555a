/*
 * Reads and saves the desktop and kiosk environment settings through their two services. A read
 * first finds the settings file and then loads it, while a save hands the whole request to the
 * service.
 */
#include "modules/settings/controllers/environment_settings_controller.hpp"

namespace studio::EnvironmentSettingsController {

// The path step can fail by itself, and its error is returned before the file is touched.
std::expected<DesktopEnvironmentSettings, std::string> get_desktop_environment_settings() {
  auto path = DesktopEnvironmentService::settings_file_path();
  if (!path) return std::unexpected(path.error());
  return DesktopEnvironmentService::get_settings_from_path(*path);
}

std::expected<DesktopEnvironmentSettings, std::string> save_desktop_environment_settings(
    const SaveDesktopEnvironmentSettingsRequest& settings) {
  return DesktopEnvironmentService::save_settings(settings);
}

// Same two steps as the desktop read, but over the kiosk service's own file and type.
std::expected<KioskEnvironmentSettings, std::string> get_kiosk_environment_settings() {
  auto path = KioskEnvironmentService::settings_file_path();
  if (!path) return std::unexpected(path.error());
  return KioskEnvironmentService::get_settings_from_path(*path);
}

std::expected<KioskEnvironmentSettings, std::string> save_kiosk_environment_settings(
    const SaveKioskEnvironmentSettingsRequest& settings) {
  return KioskEnvironmentService::save_settings(settings);
}

}  // namespace studio::EnvironmentSettingsController
