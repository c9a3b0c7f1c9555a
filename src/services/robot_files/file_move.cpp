#include "services/robot_files/file_move.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "common/text.hpp"

#ifndef RENAME_NOREPLACE
#define RENAME_NOREPLACE (1 << 0)
#endif

namespace studio {

int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
#ifdef SYS_renameat2
  if (::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
#endif
  // The file system cannot refuse a replacement for us. A file is linked (which fails when
  // the name is taken) and then unlinked; a directory is moved only after its target was
  // seen absent, and rename() would still refuse a non-empty directory there.
  struct stat st{};
  if (::lstat(from.c_str(), &st) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) {
    if (::link(from.c_str(), to.c_str()) != 0) {
      if (errno == EEXIST) return EEXIST;
    } else {
      return ::unlink(from.c_str()) == 0 ? 0 : errno;
    }
  }
  struct stat target{};
  if (::lstat(to.c_str(), &target) == 0) return EEXIST;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

void undo_file_moves(const std::vector<FileMove>& moves) {
  for (auto it = moves.rbegin(); it != moves.rend(); ++it) {
    if (int error = rename_no_replace(it->to, it->from); error != 0) {
      std::string line = fmt::format("Failed to move {} back to {}: {}\n", path_text(it->to), path_text(it->from),
                                     os_error_text(error));
      std::fwrite(line.data(), 1, line.size(), stderr);
    }
  }
}

}  // namespace studio
