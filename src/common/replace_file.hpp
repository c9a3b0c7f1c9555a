#pragma once
// The one way a stored file (settings, credentials, pairing state, robot files, markers) is
// written: replaced whole, so neither a reader nor a crash ever sees half of it.
//
// The bytes go to a fresh sibling ".<name>.tmp-<random>" created exclusively and never through
// a link, reach the disk, and the sibling is renamed over the target; the folder is synced
// after. A symbolic link at the target is itself replaced by the new file, never written
// through.
//
// A save killed part way leaves its sibling behind. Every writer holds an advisory lock on its
// sibling until the rename, and the kernel drops that lock when the process dies, however it
// dies; so each save first removes the siblings of its target that nobody holds, and never one
// a live writer is still filling, however slow that writer is.
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

namespace studio {

inline constexpr mode_t kOwnerOnlyMode = 0600;

struct ReplaceOptions {
  // The new file's exact permission bits (the umask does not apply), set before any byte is
  // written; none gives 0666 less the umask, as any new file.
  std::optional<mode_t> mode;
  // Runs with the synced sibling just before the rename: tests stop a save there.
  std::function<void(const std::filesystem::path& temp)> before_rename;
  // Puts a descriptor's data on disk; none is fsync(2). Tests record what was synced and when.
  std::function<int(int fd)> sync;
};

// Which step failed: callers that name a failed permission change apart ("Failed to secure
// ...") tell `Secure` from the rest.
enum class ReplaceStep { Write, Secure };
struct ReplaceFailure {
  ReplaceStep step;
  int error;  // errno
};

// The parent folder must exist. On failure the target is as it was and no sibling is left.
std::expected<void, ReplaceFailure> replace_file(const std::filesystem::path& path, std::string_view content,
                                                 const ReplaceOptions& options);
// The same with only the permission bits chosen (see `ReplaceOptions::mode`).
std::expected<void, ReplaceFailure> replace_file(const std::filesystem::path& path, std::string_view content,
                                                 std::optional<mode_t> mode = std::nullopt);

}  // namespace studio
