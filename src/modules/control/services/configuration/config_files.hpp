/*
 * Declares the readers, writers and defaults for both settings files, with failures returned as
 * text.
 */
#pragma once
// A robot's settings files in its directory under the library cache.
#include <expected>
#include <string>
#include <string_view>

#include "modules/control/services/configuration/robot_config.hpp"

namespace studio::ConfigurationService {

// Can write as well as read: a missing file is created with defaults, unless the nickname was
// retired by a rename.
std::expected<Config, std::string> read_config(std::string_view nickname);
std::expected<void, std::string> write_config(std::string_view nickname, const Config& config);
std::expected<RemoteConfig, std::string> read_remote_config(std::string_view nickname);
std::expected<void, std::string> write_remote_config(std::string_view nickname, const RemoteConfig& config);

Config create_default_config();
RemoteConfig create_default_remote_config();

}  // namespace studio::ConfigurationService
