#include <gtest/gtest.h>

#include <string>

#include "modules/settings/services/cloud_addresses.hpp"
#include "web/asset_bundle.hpp"

namespace studio {
namespace {

// The frontend shipped in the program shows the same cloud addresses as the core resolves:
// both come from the build's settings.
TEST(CloudAddressesInTheBundle, TheShippedFrontendCarriesTheCoresAddresses) {
  AssetBundle bundle(embedded_bundle_tables());
  std::string scripts;
  for (const auto& path : bundle.paths())
    if (path.starts_with("/static/") && path.ends_with(".js")) scripts += bundle.get(path).value_or("");
  if (scripts.find("/v1/graphql") == std::string::npos) GTEST_SKIP() << "the program embeds the fixture bundle";

  CloudAddresses core = built_in_cloud_addresses();
  for (const std::string& address :
       {core.production_studio_web_origin, core.staging_studio_web_origin, core.production_api_origin,
        core.staging_api_origin, core.production_updater_manifest_url, core.staging_updater_manifest_url,
        core.local_development_host})
    EXPECT_NE(scripts.find(address), std::string::npos) << address;
}

}  // namespace
}  // namespace studio
