#pragma once
// The processes that carry a marker in their environment ("NAME=<instance token>/<serial>"),
// found by reading every process's environment. The marker is inherited by everything a child
// starts, also by helpers that left its group or session, so it reaches what the process tree
// no longer shows.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "services/process/process_tree.hpp"

namespace studio {

// The serial of `pid`'s marker, read from its environment: the entry that starts with `prefix`
// ("NAME=<token>/") followed by digits only; nullopt for any other process.
std::optional<std::uint64_t> marked_serial(pid_t pid, std::string_view prefix);

struct MarkedProcess {
  std::uint64_t serial;
  PinnedProcess process;
};

// Every running process (this one aside) carrying a marker with `prefix`, each pinned and
// checked again once pinned, so a pid freed and reused meanwhile is never reached.
std::vector<MarkedProcess> find_marked(std::string_view prefix);
// Those of them whose serial is `serial`: the whole value matches, so 1 does not take 12.
std::vector<PinnedProcess> find_marked(std::string_view prefix, std::uint64_t serial);

}  // namespace studio
