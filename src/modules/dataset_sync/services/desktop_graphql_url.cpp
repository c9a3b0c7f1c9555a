#include "modules/dataset_sync/services/desktop_graphql_url.hpp"

namespace studio {

// Placeholder until the environment settings service is available.
std::expected<std::string, std::string> desktop_graphql_api_url() {
  return std::unexpected(std::string("Desktop environment settings are not available"));
}

}  // namespace studio
