#include "common/app_version.hpp"

namespace studio {

// Only this file sees the version, so a new release number rebuilds one file.
const char kAppVersion[] = STUDIO_APP_VERSION;

}  // namespace studio
