#pragma once
// Whole-file reads and writes and the write loop under them; failures carry errno.
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace studio {

// Writes every byte, continuing after partial writes and interruptions; on failure `error`
// holds errno.
inline bool write_all(int fd, std::string_view data, int& error) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The whole content of a file, or errno.
std::expected<std::string, int> read_whole_file(const std::filesystem::path& path);

// A file of a process under /proc ("/proc/<pid>/stat"), or nullopt once the process is gone.
// Its entry goes when it is reaped, and a read begun just before that fails with ESRCH: a
// process that ends under its reader has gone, it is no error. A file not ours to read gives
// nullopt as well.
std::optional<std::string> read_process_file(const std::filesystem::path& path);

// Opens `path` with `flags` (O_WRONLY and O_CLOEXEC are added) and `mode`, writes all of
// `content` and closes it, a failed close included; errno on failure. A file this call
// created is removed again when the write fails. A stored file that takes the place of an
// older one is written with `replace_file` instead.
std::expected<void, int> write_whole_file(const std::filesystem::path& path, std::string_view content, int flags,
                                          mode_t mode = 0600);

}  // namespace studio
