#pragma once
// Who holds a child's output pipe: a helper that outlived its parent is found through the
// pipe it still holds, not through a parent it no longer has.
#include <sys/types.h>

#include <optional>
#include <vector>

#include "services/process/process_tree.hpp"

namespace studio {

// A pipe as the kernel names it, so the processes holding either of its ends can be told.
struct PipeId {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const PipeId&) const = default;
};

// The pipe `fd` is an end of; nullopt for anything else.
std::optional<PipeId> pipe_of(int fd);
// Whether `process` holds the write end of one of `pipes`; false once it has ended.
bool holds_any_pipe(const PinnedProcess& process, const std::vector<PipeId>& pipes);

}  // namespace studio
