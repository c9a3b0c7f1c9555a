#pragma once
// What a transmission talks to and reads the time from. The program uses `standard()`: the
// one HTTP client over the system's trust store, the system clock, the storage domain the build
// was configured with and the desktop environment settings. Tests and the developer tools swap
// the client (loopback peers, a test CA) and the clock; the storage domain is not theirs to
// loosen, it only narrows what is accepted.
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "database/timestamp.hpp"
#include "modules/dataset_sync/services/http_transport.hpp"

namespace studio {

struct DatasetSyncEnvironment {
  using ClientFactory = std::function<std::expected<std::unique_ptr<HttpTransport>, std::string>(
      std::chrono::seconds timeout, std::stop_token cancel)>;
  using Clock = std::function<Timestamp()>;
  // The `graphqlApiUrl` of the desktop environment settings, or the settings' error text.
  using GraphqlUrlSource = std::function<std::expected<std::string, std::string>()>;

  ClientFactory make_client;
  Clock clock;
  std::string storage_domain;
  GraphqlUrlSource graphql_api_url;
  // Requests in flight are aborted when this stops (the program quits); their rows stay due.
  std::stop_token cancel;

  static DatasetSyncEnvironment standard();
  // The standard one with another trust file and resolver entries for the client.
  static DatasetSyncEnvironment with_client_options(HttpTlsOptions options);
};

// The environment a command or hand-off uses: the one registered as shared state, else the
// standard one, stopped when the application quits.
class Application;
DatasetSyncEnvironment dataset_sync_environment(Application& app);

}  // namespace studio
