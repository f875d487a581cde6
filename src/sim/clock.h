// The boards' clock. Steady time, or for tests a manual clock that stands
// still between moves (World::UseManualClock); both read as a time point of
// the same clock, so the board's arithmetic never knows which it runs on.
#pragma once

#include <chrono>
#include <cstdint>

namespace sim::detail {

using Clock = std::chrono::steady_clock;

// The manual clock's reading at `ticks` of Clock's duration from its origin.
constexpr Clock::time_point ManualTime(Clock::rep ticks) { return Clock::time_point(Clock::duration(ticks)); }

constexpr std::int64_t Nanos(Clock::duration d) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
}

}  // namespace sim::detail
