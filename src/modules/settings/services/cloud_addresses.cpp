/*
 * Supplies the cloud addresses compiled in through build macros, unless an override has been set.
 * Both functions take the same mutex, so a reader gets either the full old set or the full new
 * one.
 */
#include "modules/settings/services/cloud_addresses.hpp"

#include <mutex>
#include <optional>

namespace studio {

namespace {

std::mutex override_mutex;
std::optional<CloudAddresses> overridden;

}  // namespace

// Returns a copy, so a set already handed out does not change when an override arrives later.
CloudAddresses built_in_cloud_addresses() {
  std::lock_guard lock(override_mutex);
  if (overridden) return *overridden;
  return {
      .production_studio_web_origin = STUDIO_PRODUCTION_STUDIO_WEB_ORIGIN,
      .staging_studio_web_origin = STUDIO_STAGING_STUDIO_WEB_ORIGIN,
      .production_api_origin = STUDIO_PRODUCTION_API_ORIGIN,
      .staging_api_origin = STUDIO_STAGING_API_ORIGIN,
      .production_updater_manifest_url = STUDIO_PRODUCTION_UPDATER_MANIFEST_URL,
      .staging_updater_manifest_url = STUDIO_STAGING_UPDATER_MANIFEST_URL,
      .local_development_host = STUDIO_LOCAL_DEVELOPMENT_HOST,
  };
}

void override_cloud_addresses_for_testing(CloudAddresses addresses) {
  std::lock_guard lock(override_mutex);
  overridden = std::move(addresses);
}

}  // namespace studio
