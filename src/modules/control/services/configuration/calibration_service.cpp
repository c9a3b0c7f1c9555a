/*
 * Carries a robot's calibration files over to a new nickname, going through both kinds of
 * directory in the library cache and the type directories below them. A missing directory, a
 * missing source or a target already there is passed over, while a failed listing or rename ends
 * the call with its error text. Renames done before such a failure stay done, and `moves` is the
 * caller's record of them.
 */
#include "modules/control/services/configuration/calibration_service.hpp"

#include <cerrno>
#include <filesystem>

#include "common/text.hpp"
#include "modules/control/services/configuration/calibration_files.hpp"
#include "services/directory/directory_service.hpp"

namespace studio {
namespace fs = std::filesystem;

namespace {

// The operator's two leader-arm files belong to the desktop, not to any robot: a robot that
// happens to carry one of their names neither takes them along nor overwrites them.
bool is_leader_arm_file(std::string_view kind, const fs::path& type_dir, const std::string& name) {
  if (kind != "teleoperators" || type_dir.filename() != CalibrationService::kLeaderTeleopType) return false;
  return name == CalibrationService::kLeftLeaderId || name == CalibrationService::kRightLeaderId;
}

}  // namespace

std::expected<void, std::string> CalibrationService::rename_nickname_references(std::string_view old_nickname,
                                                                                std::string_view new_nickname,
                                                                                std::vector<FileMove>* moves) {
  const std::string old_name = trim_unicode_whitespace(old_nickname);
  const std::string new_name = trim_unicode_whitespace(new_nickname);
  if (old_name.empty() || old_name == new_name) return {};

  auto cache = DirectoryService::get_lerobot_cache_dir();
  if (!cache) return std::unexpected(cache.error());
  const fs::path calibration = *cache / "calibration";
  std::error_code ec;
  if (!fs::exists(calibration, ec) || ec) return {};

  for (const char* kind : {"teleoperators", "robots"}) {
    const fs::path kind_dir = calibration / kind;
    if (!fs::exists(kind_dir, ec) || ec) continue;
    fs::directory_iterator it(kind_dir, ec);
    if (ec) return std::unexpected(os_error_text(ec));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) return std::unexpected(os_error_text(ec));
      if (is_leader_arm_file(kind, it->path(), old_name) || is_leader_arm_file(kind, it->path(), new_name)) continue;
      const fs::path source = it->path() / (old_name + ".json");
      const fs::path target = it->path() / (new_name + ".json");
      std::error_code probe;
      // A target whose probe fails counts as absent here, so the rename itself has the last word:
      // EEXIST is how it refuses to replace a file.
      if (!fs::exists(source, probe) || fs::exists(target, probe)) continue;
      int error = rename_no_replace(source, target);
      if (error == EEXIST) continue;  // appeared meanwhile: passed over, like one seen before
      if (error != 0) return std::unexpected(os_error_text(error));
      // Recorded only after the rename succeeded, so undoing the list leaves skipped files alone.
      if (moves) moves->push_back({source, target});
    }
    // A failed increment makes the iterator equal to the end one, so the loop ends before its own
    // check and the error is caught here.
    if (ec) return std::unexpected(os_error_text(ec));
  }
  return {};
}

}  // namespace studio
