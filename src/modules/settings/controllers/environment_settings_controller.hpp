/*
 * Declares a read and a save for each of two separate settings records, desktop and kiosk. A save
 * returns the same settings type as the read, so a caller can show the outcome without a second
 * call.
 */
#pragma once
// Commands over the desktop's and the robot's cloud-environment settings.
#include <expected>
#include <string>

#include "modules/settings/services/desktop_environment_service.hpp"
#include "modules/settings/services/kiosk_environment_service.hpp"

namespace studio::EnvironmentSettingsController {

std::expected<DesktopEnvironmentSettings, std::string> get_desktop_environment_settings();
std::expected<DesktopEnvironmentSettings, std::string> save_desktop_environment_settings(
    const SaveDesktopEnvironmentSettingsRequest& settings);
std::expected<KioskEnvironmentSettings, std::string> get_kiosk_environment_settings();
std::expected<KioskEnvironmentSettings, std::string> save_kiosk_environment_settings(
    const SaveKioskEnvironmentSettingsRequest& settings);

}  // namespace studio::EnvironmentSettingsController
