/*
 * Declares the handlers whose addresses the command table takes, so a changed parameter here needs
 * a matching change in the registration. Failures come back as text in std::expected.
 */
#pragma once
// Commands over a robot's config.json and remote_config.json.
#include <expected>
#include <string>

#include "modules/control/services/configuration/robot_config.hpp"

namespace studio::ConfigurationController {

std::expected<Config, std::string> read_config(const std::string& nickname);
std::expected<void, std::string> write_config(const std::string& nickname, const LaterKeyWins<Config>& config);
// Reads return the plain type; the wrapper appears on writes alone.
std::expected<RemoteConfig, std::string> read_remote_config(const std::string& nickname);
std::expected<void, std::string> write_remote_config(const std::string& nickname,
                                                     const LaterKeyWins<RemoteConfig>& config);

}  // namespace studio::ConfigurationController
