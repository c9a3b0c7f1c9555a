#pragma once
// The desktop's sign-in to the web studio through its login relay.
#include <expected>
#include <string>

#include "modules/settings/services/desktop_auth_service.hpp"

namespace studio::DesktopAuthController {

std::expected<DesktopStudioProxyResponse, std::string> desktop_login_via_studio(
    const DesktopStudioLoginRequest& request);

}  // namespace studio::DesktopAuthController
