/*
 * Scans /proc for processes whose environment holds the prefix followed by a decimal serial.
 * find_marked takes the numeric directories, filters them with marked_serial, opens a pidfd and
 * reads the marker a second time before keeping the process. The overload with a serial narrows
 * that result by equality. Nothing is cached, and a process that ends or cannot be read midway is
 * left out.
 */
#include "services/process/marked_processes.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "common/file_io.hpp"

namespace studio {

std::optional<std::uint64_t> marked_serial(pid_t pid, std::string_view prefix) {
  auto environment = read_process_file(fmt::format("/proc/{}/environ", pid));
  if (!environment) return std::nullopt;
  const std::string& text = *environment;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\0', at);
    if (end == std::string::npos) end = text.size();
    std::string_view entry(text.data() + at, end - at);
    if (entry.starts_with(prefix)) {
      const std::string_view digits = entry.substr(prefix.size());
      // Nineteen digits always fit in 64 unsigned bits, so the loop below cannot overflow; twenty
      // could.
      if (digits.empty() || digits.size() > 19) return std::nullopt;
      std::uint64_t serial = 0;
      for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        serial = serial * 10 + static_cast<std::uint64_t>(c - '0');
      }
      return serial;
    }
    at = end + 1;
  }
  return std::nullopt;
}

std::vector<MarkedProcess> find_marked(std::string_view prefix) {
  std::vector<MarkedProcess> found;
  const pid_t self = ::getpid();
  std::error_code ec;
  // Stepped with an error code: a step that fails ends this look (the caller looks again)
  // instead of throwing.
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Keeps only process directories; nine digits at most also fit pid_t, so stol cannot throw.
    if (name.empty() || name.size() > 9 || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto pid = static_cast<pid_t>(std::stol(name));
    if (pid == self || !marked_serial(pid, prefix)) continue;
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) continue;
    PinnedProcess pinned(pid, UniqueFd(fd));
    // Read again once pinned: the pid may have gone to another process in between.
    auto serial = marked_serial(pid, prefix);
    // Still running after the read means the pid was not reused before it, so the serial belongs
    // to the pinned process.
    if (serial && pinned.running()) found.push_back({*serial, std::move(pinned)});
  }
  return found;
}

std::vector<PinnedProcess> find_marked(std::string_view prefix, std::uint64_t serial) {
  std::vector<PinnedProcess> found;
  for (auto& m : find_marked(prefix))
    if (m.serial == serial) found.push_back(std::move(m.process));
  return found;
}

}  // namespace studio
