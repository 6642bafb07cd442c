#pragma once

// The office clock: the one wall clock every office write and read-out takes its times from, so
// tests can put the whole office at a chosen instant.

#include <cstdint>
#include <functional>

namespace server::office {

/// Milliseconds since the Unix epoch by the system wall clock (or by the test clock while one is
/// set); 0 when the clock reads before the epoch.
std::uint64_t now();

/// Tests only: while held, `now` reads `source` (a signed instant, negative before the epoch)
/// instead of the system clock. Guards do not nest; the product never makes one.
class TestClock {
 public:
  explicit TestClock(std::function<std::int64_t()> source);
  ~TestClock();
  TestClock(const TestClock&) = delete;
  TestClock& operator=(const TestClock&) = delete;
};

}  // namespace server::office
