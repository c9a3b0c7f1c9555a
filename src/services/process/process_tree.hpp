#pragma once
// Processes as the kernel's process tree shows them, each pinned by a pidfd before it is
// signalled, so a pid freed and reused meanwhile is never reached.
#include <sys/types.h>

#include <utility>
#include <vector>

#include "common/unique_fd.hpp"

namespace studio {

// The children of `parent`, zombies included: every thread's list where the kernel keeps
// one, else a scan of every process's parent.
std::vector<pid_t> list_children(pid_t parent);

// A process held by a pidfd: signals reach it or nothing, never a successor to its pid.
class PinnedProcess {
 public:
  PinnedProcess(pid_t pid, UniqueFd fd) : pid_(pid), fd_(std::move(fd)) {}
  pid_t pid() const { return pid_; }
  // False once it ended (a zombie has ended).
  bool running() const;
  bool signal(int signal_number) const;

 private:
  pid_t pid_;
  UniqueFd fd_;
};

// The children of `parent` that were still its own once pinned.
std::vector<PinnedProcess> pin_children(pid_t parent);
// Every descendant of `root` (its children, theirs, ...), pinned; `root` itself is not. The
// caller keeps root's pid its own meanwhile (an unreaped child of ours). Descendants that
// left root's process group or session are found all the same.
std::vector<PinnedProcess> pin_descendants(pid_t root);
// The same below a pinned process; nothing once it has ended, as its pid may be another's.
std::vector<PinnedProcess> pin_descendants(const PinnedProcess& root);

// Signals the children of any process, each pinned and checked to be the parent's before it
// is signalled; how many were reached.
int signal_children_of(pid_t parent, int signal_number);

// Signals a process through a pidfd; false when it is gone (or pidfds are missing).
bool signal_process(pid_t pid, int signal_number);

}  // namespace studio
