#pragma once
// A spawn held by the test hook (TANDRELL_TEST_SPAWN_FIFO): the child, its descriptors closed
// and its exec not yet made, blocked opening the FIFO until the test opens it to write.
#include <sys/syscall.h>
#include <sys/types.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "common/file_io.hpp"

namespace studio::test_support {

// The child of `parent` held on the hook's FIFO: still the parent's own image, asleep in
// openat; 0 while there is none.
inline pid_t parked_spawn_of(pid_t parent) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path parent_image = fs::read_symlink(fmt::format("/proc/{}/exe", parent), ec);
  if (ec) return 0;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_process_file(it->path() / "stat").value_or(std::string());
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2 || ppid != parent || state != 'S') continue;
    std::error_code image_ec;
    if (fs::read_symlink(it->path() / "exe", image_ec) != parent_image || image_ec) continue;
    if (read_process_file(it->path() / "syscall").value_or(std::string()).starts_with(std::to_string(SYS_openat) + " "))
      return static_cast<pid_t>(std::stol(name));
  }
  return 0;
}

}  // namespace studio::test_support
