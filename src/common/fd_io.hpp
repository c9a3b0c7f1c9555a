#pragma once
#include <cerrno>
#include <string_view>

#include <unistd.h>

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

}  // namespace studio
