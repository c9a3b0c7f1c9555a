/*
 * Forwards reads and writes of a robot's two settings types to ConfigurationService, keyed by
 * nickname. Results and error texts pass through unchanged.
 */
#include "modules/control/controllers/configuration/configuration_controller.hpp"

#include "modules/control/services/configuration/config_files.hpp"

namespace studio::ConfigurationController {

std::expected<Config, std::string> read_config(const std::string& nickname) {
  return ConfigurationService::read_config(nickname);
}

// Unwraps the decoded request: the service takes the plain Config.
std::expected<void, std::string> write_config(const std::string& nickname, const LaterKeyWins<Config>& config) {
  return ConfigurationService::write_config(nickname, config.value);
}

std::expected<RemoteConfig, std::string> read_remote_config(const std::string& nickname) {
  return ConfigurationService::read_remote_config(nickname);
}

// Same unwrapping as write_config, for the remote settings; the two types are never mixed, as each
// has its own service call.
std::expected<void, std::string> write_remote_config(const std::string& nickname,
                                                     const LaterKeyWins<RemoteConfig>& config) {
  return ConfigurationService::write_remote_config(nickname, config.value);
}

}  // namespace studio::ConfigurationController
