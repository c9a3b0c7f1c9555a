// Where the pairing takes its kiosk environment from.
#include "modules/control/services/kiosk_control/pairing_service.hpp"

#ifndef STUDIO_KIOSK_LOCAL_DEV_HOST
#define STUDIO_KIOSK_LOCAL_DEV_HOST "192.168.1.10"
#endif

namespace studio {
namespace {

std::string slug(std::string_view text) {
  std::string out;
  bool dash = false;
  for (char c : text) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
      dash = false;
    } else if (keep) {
      out += c;
      dash = false;
    } else if (!dash) {
      out += '-';
      dash = true;
    }
  }
  while (!out.empty() && out.front() == '-') out.erase(out.begin());
  while (!out.empty() && out.back() == '-') out.pop_back();
  return out;
}

}  // namespace

// Until the kiosk environment settings exist, the local environment with its default addresses.
const KioskPairingEnvironmentSource& KioskPairingService::kiosk_environment_source() {
  static const KioskPairingEnvironmentSource source{
      [] {
        return KioskPairingEnvironment{"local", "http://" STUDIO_KIOSK_LOCAL_DEV_HOST ":3000",
                                       "http://" STUDIO_KIOSK_LOCAL_DEV_HOST ":5200"};
      },
      []() -> std::expected<std::string, std::string> {
        const std::string host = slug(STUDIO_KIOSK_LOCAL_DEV_HOST);
        return "local-app-http-" + host + "-3000-api-http-" + host + "-5200";
      }};
  return source;
}

}  // namespace studio
