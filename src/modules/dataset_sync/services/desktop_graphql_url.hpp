#pragma once
// Where dataset sync takes the desktop's GraphQL address from.
#include <expected>
#include <string>

namespace studio {

// `graphqlApiUrl` of the desktop environment settings in effect, or the settings' error text.
std::expected<std::string, std::string> desktop_graphql_api_url();

}  // namespace studio
