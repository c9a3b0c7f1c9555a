// g++ has no libFuzzer of its own but can call __sanitizer_cov_trace_pc on every edge. These
// counters turn those calls into the inline 8-bit counters libFuzzer reads, so the fuzz
// targets are coverage-guided while the core keeps building with g++ (std::expected).
#include <cstdint>

extern "C" void __sanitizer_cov_8bit_counters_init(std::uint8_t* start, std::uint8_t* stop);
extern "C" void __sanitizer_cov_pcs_init(const std::uintptr_t* start, const std::uintptr_t* stop);

namespace {

constexpr unsigned kSlots = 1u << 16;
alignas(64) std::uint8_t counters[kSlots];
std::uintptr_t pc_table[kSlots * 2];

struct Registration {
  Registration() {
    for (unsigned i = 0; i < kSlots; ++i) pc_table[2 * i] = i + 1;
    __sanitizer_cov_8bit_counters_init(counters, counters + kSlots);
    __sanitizer_cov_pcs_init(pc_table, pc_table + 2 * kSlots);
  }
} registration;

}  // namespace

extern "C" __attribute__((no_sanitize("address", "undefined"))) void __sanitizer_cov_trace_pc() {
  auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  ++counters[(pc ^ (pc >> 16)) & (kSlots - 1)];
}
