/*
 * Builds the environment of a transmission: a client factory holding its own copy of the TLS
 * options, the clock, the storage domain fixed at build time and the source of the GraphQL
 * address.
 */
#include "modules/dataset_sync/services/dataset_sync_environment.hpp"

#include "core/application.hpp"
#include "modules/dataset_sync/services/desktop_graphql_url.hpp"

#ifndef STUDIO_DATASET_SYNC_STORAGE_DOMAIN
#define STUDIO_DATASET_SYNC_STORAGE_DOMAIN ""
#endif

namespace studio {

DatasetSyncEnvironment DatasetSyncEnvironment::with_client_options(HttpTlsOptions options) {
  DatasetSyncEnvironment env;
  env.make_client = [options = std::move(options)](std::chrono::seconds timeout, std::stop_token cancel)
      -> std::expected<std::unique_ptr<HttpTransport>, std::string> {
    return make_http_transport(timeout, options, std::move(cancel));
  };
  env.clock = [] { return Timestamp::now(); };
  env.storage_domain = STUDIO_DATASET_SYNC_STORAGE_DOMAIN;
  env.graphql_api_url = desktop_graphql_api_url;
  return env;
}

DatasetSyncEnvironment DatasetSyncEnvironment::standard() { return with_client_options({}); }

DatasetSyncEnvironment dataset_sync_environment(Application& app) {
  DatasetSyncEnvironment env;
  if (auto registered = app.state<DatasetSyncEnvironment>()) env = *registered;
  else env = DatasetSyncEnvironment::standard();
  // Set after either branch, so the application's shutdown token also replaces the one in a
  // registered environment. `env` is a copy, which leaves the registered object unchanged.
  env.cancel = app.shutdown_token();
  return env;
}

}  // namespace studio
