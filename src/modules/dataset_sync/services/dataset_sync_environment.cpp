#include "modules/dataset_sync/services/dataset_sync_environment.hpp"

#include "core/application.hpp"
#include "modules/dataset_sync/services/desktop_graphql_url.hpp"

#ifndef STUDIO_DATASET_SYNC_STORAGE_DOMAIN
#define STUDIO_DATASET_SYNC_STORAGE_DOMAIN ""
#endif

namespace studio {

DatasetSyncEnvironment DatasetSyncEnvironment::with_client_options(CurlClientOptions options) {
  DatasetSyncEnvironment env;
  env.make_client = [options = std::move(options)](std::chrono::seconds timeout) {
    return make_curl_client(timeout, options);
  };
  env.clock = [] { return Timestamp::now(); };
  env.storage_domain = STUDIO_DATASET_SYNC_STORAGE_DOMAIN;
  env.graphql_api_url = desktop_graphql_api_url;
  return env;
}

DatasetSyncEnvironment DatasetSyncEnvironment::standard() { return with_client_options({}); }

DatasetSyncEnvironment dataset_sync_environment(Application& app) {
  if (auto registered = app.state<DatasetSyncEnvironment>()) return *registered;
  return DatasetSyncEnvironment::standard();
}

}  // namespace studio
