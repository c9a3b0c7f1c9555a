/*
 * Looks up the settings file and reads it anew on every call, so a changed address is picked up
 * without a restart; either step's error is returned unchanged.
 */
#include "modules/dataset_sync/services/desktop_graphql_url.hpp"

#include "modules/settings/services/desktop_environment_service.hpp"

namespace studio {

std::expected<std::string, std::string> desktop_graphql_api_url() {
  auto path = DesktopEnvironmentService::settings_file_path();
  if (!path) return std::unexpected(path.error());
  auto settings = DesktopEnvironmentService::get_settings_from_path(*path);
  if (!settings) return std::unexpected(settings.error());
  return settings->graphql_api_url;
}

}  // namespace studio
