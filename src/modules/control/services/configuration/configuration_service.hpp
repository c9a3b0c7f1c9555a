#pragma once
// The robot's own directory under the library cache, named after its nickname.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "modules/control/services/configuration/file_move.hpp"

namespace studio::ConfigurationService {

// Moves the directory holding the robot's `remote_config.json` from the old nickname's place
// to the new one's. Nothing is moved when the old directory does not exist or both name the
// same directory; an existing destination is never replaced. A move done is appended to
// `moves` (when given) so the caller can undo it.
std::expected<void, std::string> rename_robot_cache_dir(std::string_view old_nickname, std::string_view new_nickname,
                                                        std::vector<FileMove>* moves = nullptr);

}  // namespace studio::ConfigurationService
