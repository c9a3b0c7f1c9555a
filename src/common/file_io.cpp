/*
 * Reads and writes whole files through descriptors owned by UniqueFd and reports the errno of the
 * call that failed; read_process_file drops that errno and answers nullopt.
 */
#include "common/file_io.hpp"

#include <fcntl.h>

#include <utility>

#include "common/unique_fd.hpp"

namespace studio {

std::expected<std::string, int> read_whole_file(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(errno);
  std::string content;
  char buffer[16384];
  while (true) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno);
    if (n == 0) return content;
    content.append(buffer, static_cast<std::size_t>(n));
  }
}

std::optional<std::string> read_process_file(const std::filesystem::path& path) {
  auto content = read_whole_file(path);
  if (!content) return std::nullopt;
  return std::move(*content);
}

std::expected<void, int> write_whole_file(const std::filesystem::path& path, std::string_view content, int flags,
                                          mode_t mode) {
  UniqueFd fd(::open(path.c_str(), flags | O_WRONLY | O_CLOEXEC, mode));
  if (!fd.valid()) return std::unexpected(errno);
  int error = 0;
  bool written = write_all(fd.get(), content, error);
  // The close runs even after a failed write, but its error counts only if the write succeeded, so
  // the first failure is the one returned.
  if (int closed = fd.close(); closed != 0 && written) {
    written = false;
    error = closed;
  }
  if (written) return {};
  // With O_CREAT and O_EXCL the open succeeds only on a new path, so the partial file is ours to
  // delete; without O_EXCL an older file may have been there, and the path stays.
  if (flags & O_EXCL) ::unlink(path.c_str());
  return std::unexpected(error);
}

}  // namespace studio
