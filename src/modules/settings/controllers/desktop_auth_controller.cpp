/*
 * Hands the desktop's sign-in request to DesktopStudioAuthService, whose default time-out applies,
 * and returns its outcome unchanged.
 */
#include "modules/settings/controllers/desktop_auth_controller.hpp"

namespace studio::DesktopAuthController {

std::expected<DesktopStudioProxyResponse, std::string> desktop_login_via_studio(
    const DesktopStudioLoginRequest& request) {
  return DesktopStudioAuthService::login_via_studio(request);
}

}  // namespace studio::DesktopAuthController
