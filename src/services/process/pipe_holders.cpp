#include "services/process/pipe_holders.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

namespace studio {

std::optional<PipeId> pipe_of(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return std::nullopt;
  return PipeId{st.st_dev, st.st_ino};
}

bool holds_any_pipe(const PinnedProcess& process, const std::vector<PipeId>& pipes) {
  if (pipes.empty()) return false;
  bool holds = false;
  // The process may end while its descriptors are listed: errors end the listing, never throw.
  std::error_code ec;
  std::filesystem::directory_iterator it(fmt::format("/proc/{}/fd", process.pid()), ec);
  for (; !ec && it != std::filesystem::directory_iterator() && !holds; it.increment(ec)) {
    // Only a write end counts: the child's tree writes into its pipes, while a process of
    // ours caught between its fork and its exec (another code's spawn) holds just our read ends.
    struct stat link{};
    if (::lstat(it->path().c_str(), &link) != 0 || !(link.st_mode & S_IWUSR)) continue;
    struct stat st{};
    if (::stat(it->path().c_str(), &st) != 0 || !S_ISFIFO(st.st_mode)) continue;
    for (const auto& pipe : pipes) holds = holds || (pipe == PipeId{st.st_dev, st.st_ino});
  }
  // Only a process still running when its descriptors were read had its pid to itself.
  return holds && process.running();
}

}  // namespace studio
