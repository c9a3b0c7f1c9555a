#include "services/process/process_tree.hpp"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "common/file_io.hpp"

namespace studio {

namespace {

// The parent named in /proc/<pid>/stat; the command name may hold blanks and parentheses.
std::optional<pid_t> parent_of(pid_t pid) {
  std::string line = read_process_file(fmt::format("/proc/{}/stat", pid)).value_or(std::string());
  auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  char state = 0;
  pid_t ppid = 0;
  if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) != 2) return std::nullopt;
  return ppid;
}

std::vector<pid_t> scan_for_children(pid_t parent) {
  std::vector<pid_t> found;
  std::error_code ec;
  // Stepped with an error code: processes come and go under the listing, and a failed step
  // ends it rather than throwing into the caller.
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto pid = static_cast<pid_t>(std::stol(name));
    if (parent_of(pid) == parent) found.push_back(pid);
  }
  return found;
}

}  // namespace

std::vector<pid_t> list_children(pid_t parent) {
  std::vector<pid_t> found;
  std::error_code ec;
  bool listed = false;
  for (std::filesystem::directory_iterator it(fmt::format("/proc/{}/task", parent), ec), end; !ec && it != end;
       it.increment(ec)) {
    // A thread that ended meanwhile has none.
    auto list = read_process_file(it->path() / "children");
    if (!list) continue;
    listed = true;
    std::istringstream numbers(*list);
    for (pid_t child; numbers >> child;) found.push_back(child);
  }
  // Kernels built without the children lists.
  if (!listed && std::filesystem::exists(fmt::format("/proc/{}", parent), ec)) return scan_for_children(parent);
  return found;
}

bool PinnedProcess::running() const {
  // A pidfd turns readable once its process has ended.
  pollfd ended{fd_.get(), POLLIN, 0};
  return ::poll(&ended, 1, 0) == 0;
}

bool PinnedProcess::signal(int signal_number) const {
  return ::syscall(SYS_pidfd_send_signal, fd_.get(), signal_number, nullptr, 0) == 0;
}

std::vector<PinnedProcess> pin_children(pid_t parent) {
  std::vector<PinnedProcess> pinned;
  for (pid_t child : list_children(parent)) {
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
    if (fd < 0) continue;
    UniqueFd held(fd);
    // The pid may have been freed and reused between the listing and the pidfd.
    if (parent_of(child) != parent) continue;
    pinned.emplace_back(child, std::move(held));
  }
  return pinned;
}

namespace {

// Adds the descendants of every entry of `all` from `next` on. A parent that ended while its
// children were listed may have left its pid to someone else: what was found under it goes.
void pin_levels(std::vector<PinnedProcess>& all, std::size_t next) {
  for (; next < all.size(); ++next) {
    auto children = pin_children(all[next].pid());
    if (!all[next].running()) continue;
    for (auto& p : children) all.push_back(std::move(p));
  }
}

}  // namespace

std::vector<PinnedProcess> pin_descendants(pid_t root) {
  std::vector<PinnedProcess> all = pin_children(root);
  pin_levels(all, 0);
  return all;
}

std::vector<PinnedProcess> pin_descendants(const PinnedProcess& root) {
  std::vector<PinnedProcess> all = pin_children(root.pid());
  if (!root.running()) return {};
  pin_levels(all, 0);
  return all;
}

int signal_children_of(pid_t parent, int signal_number) {
  int reached = 0;
  for (const auto& child : pin_children(parent))
    if (child.signal(signal_number)) ++reached;
  return reached;
}

bool signal_process(pid_t pid, int signal_number) {
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return false;
  return PinnedProcess(pid, UniqueFd(fd)).signal(signal_number);
}

}  // namespace studio
