#pragma once
// Held keys that waited out a hung main loop must not drive when it turns again: the page
// stamps each key set with its clock when the operator made it, and a set that arrives more
// than kStaleKeyInput later counts as every key let go. Letting go is never refused, and a set
// without a stamp (the session tool) is taken as it comes.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace studio {

inline constexpr std::chrono::milliseconds kStaleKeyInput{1000};

inline std::uint64_t wall_clock_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// The keys to apply of a set made at `sent_at_ms` and arriving at `now_ms`.
inline std::vector<std::string> keys_still_held(std::vector<std::string> keys, std::optional<std::uint64_t> sent_at_ms,
                                                std::uint64_t now_ms = wall_clock_ms()) {
  if (sent_at_ms && now_ms > *sent_at_ms && now_ms - *sent_at_ms > static_cast<std::uint64_t>(kStaleKeyInput.count()))
    return {};
  return keys;
}

}  // namespace studio
