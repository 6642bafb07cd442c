/*
 * Hands out the current time as unsigned milliseconds, read from the system clock or from a
 * replacement kept in one process-wide slot.
 */
#include "server/office/clock.h"

#include <chrono>
#include <mutex>
#include <utility>

namespace server::office {

namespace {

std::mutex clock_lock;
std::function<std::int64_t()> test_source;  // guarded by clock_lock

std::int64_t system_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

std::uint64_t now() {
  std::int64_t ms;
  {
    std::lock_guard hold(clock_lock);
    // The source runs under this non-recursive lock, so it must not call now or create or destroy
    // a TestClock.
    ms = test_source ? test_source() : system_ms();
  }
  // Without the clamp, -1 would wrap to 18446744073709551615.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

TestClock::TestClock(std::function<std::int64_t()> source) {
  std::lock_guard hold(clock_lock);
  test_source = std::move(source);
}

TestClock::~TestClock() {
  std::lock_guard hold(clock_lock);
  test_source = nullptr;
}

}  // namespace server::office
