#pragma once
// Calibration files of the library cache: `calibration/{teleoperators,robots}/<type>/<name>.json`.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "modules/control/services/configuration/file_move.hpp"

namespace studio::CalibrationService {

// Renames `<old>.json` to `<new>.json` in every type directory of both kinds, where the new
// file does not exist yet. The first failure ends it; each move done is appended to `moves`
// (when given) so the caller can undo them.
std::expected<void, std::string> rename_nickname_references(std::string_view old_nickname,
                                                            std::string_view new_nickname,
                                                            std::vector<FileMove>* moves = nullptr);

}  // namespace studio::CalibrationService
