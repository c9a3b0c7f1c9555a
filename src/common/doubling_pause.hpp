#pragma once
// A pause that doubles with each failure in a row: whatever keeps failing (a page that dies, a
// program that cannot live) is tried again soon at first and ever more rarely, never given up.
#include <algorithm>
#include <chrono>
#include <cstddef>

namespace studio {

// The pause after the `streak`-th failure in a row (1 for the first; 0 counts as 1): `first`,
// doubled for each further one, never past `longest`.
constexpr std::chrono::milliseconds doubled_pause(std::size_t streak, std::chrono::milliseconds first,
                                                  std::chrono::milliseconds longest) {
  auto pause = first;
  for (std::size_t n = 1; n < streak && pause < longest; ++n) pause *= 2;
  return std::min(pause, longest);
}

}  // namespace studio
