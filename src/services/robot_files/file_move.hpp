#pragma once
// Moving a robot's files to a new name: a move never replaces what is already at the target,
// and the moves of one rename are recorded so they can be undone when a later step fails.
#include <filesystem>
#include <string>
#include <vector>

namespace studio {

struct FileMove {
  std::filesystem::path from;
  std::filesystem::path to;
};

// Renames `from` to `to` unless something exists at `to` (then EEXIST). Returns 0 or the errno.
int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// Moves each entry back, last first, never replacing anything; a move that cannot be undone
// is reported on standard error and the rest are still tried.
void undo_file_moves(const std::vector<FileMove>& moves);

}  // namespace studio
