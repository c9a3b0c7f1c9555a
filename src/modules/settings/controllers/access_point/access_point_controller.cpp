/*
 * Passes the access point commands straight to AccessPointService and binds them to their names in
 * the command table. Results and error texts go back unchanged, and validation is left to the
 * service.
 */
#include "modules/settings/controllers/access_point/access_point_controller.hpp"

#include "core/command_table.hpp"

namespace studio {

std::expected<std::optional<std::string>, std::string> AccessPointController::set_access_point(std::string ssid,
                                                                                              std::string password) {
  return AccessPointService::set_access_point(ssid, password);
}

std::expected<bool, std::string> AccessPointController::is_access_point_active() {
  return AccessPointService::is_access_point_active();
}

std::expected<std::optional<AccessPointCredentials>, std::string>
AccessPointController::get_access_point_credentials() {
  return AccessPointService::get_saved_access_point_credentials();
}

std::expected<void, std::string> AccessPointController::save_access_point_credentials(std::string ssid,
                                                                                      std::string password) {
  return AccessPointService::save_access_point_credentials(ssid, password);
}

// Switching and checking start external programs, so these two are registered as async; the two
// credentials commands only read or write one small settings file and are sync. The arguments are
// listed in the order of the handler's parameters, which a change to either must keep.
void register_access_point_commands(CommandTable& t) {
  t.async("set_access_point", &AccessPointController::set_access_point, arg<std::string>("ssid"),
          arg<std::string>("password"));
  t.async("is_access_point_active", &AccessPointController::is_access_point_active);
  t.sync("get_access_point_credentials", &AccessPointController::get_access_point_credentials);
  t.sync("save_access_point_credentials", &AccessPointController::save_access_point_credentials,
         arg<std::string>("ssid"), arg<std::string>("password"));
}

}  // namespace studio
