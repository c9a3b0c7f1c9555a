#pragma once
// What a transmission talks to and reads the time from. The program uses `standard()`: the
// libcurl client over the system's trust store, the system clock, the storage domain the build
// was configured with and the desktop environment settings. Tests and the developer tools swap
// the client (loopback peers, a test CA) and the clock; the storage domain is not theirs to
// loosen, it only narrows what is accepted.
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "database/timestamp.hpp"
#include "modules/dataset_sync/services/http_client.hpp"

namespace studio {

struct DatasetSyncEnvironment {
  using ClientFactory =
      std::function<std::expected<std::unique_ptr<HttpClient>, std::string>(std::chrono::seconds timeout)>;
  using Clock = std::function<Timestamp()>;
  // The `graphqlApiUrl` of the desktop environment settings, or the settings' error text.
  using GraphqlUrlSource = std::function<std::expected<std::string, std::string>()>;

  ClientFactory make_client;
  Clock clock;
  std::string storage_domain;
  GraphqlUrlSource graphql_api_url;

  static DatasetSyncEnvironment standard();
  // The standard one with another trust file and resolver entries for the client.
  static DatasetSyncEnvironment with_client_options(CurlClientOptions options);
};

// The environment a command or hand-off uses: the one registered as shared state, else the
// standard one.
class Application;
DatasetSyncEnvironment dataset_sync_environment(Application& app);

}  // namespace studio
