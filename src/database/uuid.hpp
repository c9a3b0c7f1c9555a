#pragma once
// Version-7 UUIDs (RFC 9562) in the 36-character lower-case hyphenated form.
//
// Layout: 48-bit Unix milliseconds, the version, a 42-bit counter split around the version
// and variant bits, 32 random bits. The counter makes identifiers of one running program
// sort, as text, in the order they were made, also within one millisecond and when the
// system clock is set back.
#include <cstdint>
#include <functional>
#include <string>

namespace studio {

class UuidV7Generator {
 public:
  using Clock = std::function<std::uint64_t()>;   // Unix time in milliseconds
  using Random = std::function<std::uint64_t()>;  // 64 random bits per call

  static constexpr std::uint64_t kCounterLimit = std::uint64_t{1} << 42;
  static constexpr std::uint64_t kCounterSeedLimit = std::uint64_t{1} << 41;

  struct State {
    std::uint64_t last_ms = 0;
    std::uint64_t counter = 0;
  };

  UuidV7Generator(Clock clock, Random random);
  // Starts from a given state (a test reaching the end of the counter).
  UuidV7Generator(Clock clock, Random random, State start);

  // Not thread-safe by itself; `new_uuid_v7` serialises the process-wide generator.
  std::string next();
  State state() const { return state_; }

 private:
  Clock clock_;
  Random random_;
  State state_;
};

// A new identifier from the process-wide generator (system clock, one lock for all callers).
std::string new_uuid_v7();

}  // namespace studio
