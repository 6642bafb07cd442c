// Edge coverage for libFuzzer from code built by g++.
//
// g++ instruments code with -fsanitize-coverage=trace-pc (a call at every basic block) and
// trace-cmp, but libFuzzer only learns from clang's inline 8-bit counters (its own trace-pc hook
// just stops the run; the build weakens it so that this one wins). This file turns each trace-pc
// call into an AFL-style edge counter (the previous block hashed with the current one) in a table
// that it registers with libFuzzer at start-up. The integer comparison hooks are libFuzzer's own.

#include <cstddef>
#include <cstdint>

extern "C" void __sanitizer_cov_8bit_counters_init(std::uint8_t* start, std::uint8_t* stop);
extern "C" void __sanitizer_cov_pcs_init(const std::uintptr_t* begin, const std::uintptr_t* end);

namespace {

constexpr std::size_t table_size = std::size_t{1} << 16;
std::uint8_t counters[table_size];
std::uintptr_t pcs[table_size * 2];  // libFuzzer's (pc, flags) pairs, one per counter
thread_local std::uintptr_t previous = 0;

__attribute__((constructor, no_sanitize_coverage)) void register_counters() {
  for (std::size_t i = 0; i < table_size; ++i) pcs[2 * i] = i + 1;
  __sanitizer_cov_8bit_counters_init(counters, counters + table_size);
  __sanitizer_cov_pcs_init(pcs, pcs + table_size * 2);
}

}  // namespace

extern "C" __attribute__((no_sanitize_coverage, no_sanitize("address", "undefined"))) void
__sanitizer_cov_trace_pc() {
  const auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  const std::uintptr_t here = (pc ^ (pc >> 16)) * 0x9E3779B1u;
  const std::size_t edge = ((here >> 7) ^ previous) & (table_size - 1);
  counters[edge]++;
  previous = (here >> 8) & (table_size - 1);
}

// g++ also reports floating-point comparisons, which libFuzzer has no hook for.
extern "C" __attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" __attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_cmpd(double, double) {}
