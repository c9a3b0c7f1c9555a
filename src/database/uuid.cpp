/*
 * Each call to next() folds the clock into a remembered millisecond and counter, adds 32 random
 * bits, packs the three into 16 bytes and prints them as hex. The state moves forward before
 * anything is packed, which is what makes a later identifier of one generator sort after an
 * earlier one. new_uuid_v7 shares one generator between all its callers, so the lock has to cover
 * the whole call.
 */
#include "database/uuid.hpp"

#include <chrono>
#include <mutex>
#include <random>

namespace studio {

UuidV7Generator::UuidV7Generator(Clock clock, Random random)
    : UuidV7Generator(std::move(clock), std::move(random), State{}) {}

UuidV7Generator::UuidV7Generator(Clock clock, Random random, State start)
    : clock_(std::move(clock)), random_(std::move(random)), state_(start) {}

std::string UuidV7Generator::next() {
  std::uint64_t now = clock_() & ((std::uint64_t{1} << 48) - 1);
  // A clock that stands still or goes back takes the counter branch, and last_ms keeps its value.
  if (now > state_.last_ms) {
    state_.last_ms = now;
    // A seed below 2^41 leaves at least 2^41 further values before the limit of 2^42.
    state_.counter = random_() % kCounterSeedLimit;
  } else if (++state_.counter >= kCounterLimit) {
    // The counter is spent: borrow the next millisecond rather than repeat or go back.
    state_.last_ms += 1;
    state_.counter = random_() % kCounterSeedLimit;
  }

  std::uint64_t ms = state_.last_ms;
  std::uint64_t counter = state_.counter;
  auto random_low = static_cast<std::uint32_t>(random_());
  // The counter's top 12 bits follow the version and its low 30 follow the variant, so text order
  // is counter order.
  std::uint16_t rand_a = static_cast<std::uint16_t>(counter >> 30);        // 12 bits
  std::uint64_t rand_b = ((counter & ((1u << 30) - 1)) << 32) | random_low;  // 62 bits

  unsigned char bytes[16];
  for (int i = 0; i < 6; ++i) bytes[i] = static_cast<unsigned char>(ms >> (40 - 8 * i));
  bytes[6] = static_cast<unsigned char>(0x70 | (rand_a >> 8));
  bytes[7] = static_cast<unsigned char>(rand_a);
  bytes[8] = static_cast<unsigned char>(0x80 | ((rand_b >> 56) & 0x3F));
  for (int i = 9; i < 16; ++i) bytes[i] = static_cast<unsigned char>(rand_b >> (8 * (15 - i)));

  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0x0F];
  }
  return out;
}

std::string new_uuid_v7() {
  static std::mutex mutex;
  static UuidV7Generator generator(
      [] {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
        return static_cast<std::uint64_t>(ms < 0 ? 0 : ms);
      },
      [engine = std::mt19937_64(std::random_device{}())]() mutable { return engine(); });
  std::lock_guard lock(mutex);
  return generator.next();
}

}  // namespace studio
