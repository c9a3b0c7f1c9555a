#pragma once
// The maker's cloud addresses built into the program (build settings), per environment.
#include <string>

namespace studio {

struct CloudAddresses {
  // Origins: scheme and host, no path, no trailing slash.
  std::string production_studio_web_origin;
  std::string staging_studio_web_origin;
  std::string production_api_origin;
  std::string staging_api_origin;
  std::string production_updater_manifest_url;
  std::string staging_updater_manifest_url;
  // Host of a developer's own services: web app on port 3000, API on port 5200.
  std::string local_development_host;
};

// The build's addresses, or those of override_cloud_addresses_for_testing.
CloudAddresses built_in_cloud_addresses();

// Replaces the built-in addresses for the rest of the process, so tests can point every
// environment at loopback. The program itself never calls it.
void override_cloud_addresses_for_testing(CloudAddresses addresses);

}  // namespace studio
