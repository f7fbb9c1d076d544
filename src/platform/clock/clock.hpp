#pragma once
// Wall clock and monotonic clock. Components that need testable time take a Clock&; production code
// passes system_clock(). Thread-safe: every method may be called from any thread.
#include <cstdint>

namespace mz::platform {

class Clock {
public:
    virtual ~Clock() = default;
    // Nanoseconds since the Unix epoch (CLOCK_REALTIME). Negative when the clock is set before 1970.
    virtual std::int64_t utc_now_ns() const = 0;
    // Nanoseconds on CLOCK_MONOTONIC; stands in for the performance counter.
    virtual std::uint64_t monotonic_ns() const = 0;

    // Whole milliseconds since the Unix epoch; 0 when the clock reads before 1970.
    std::int64_t utc_now_ms() const
    {
        auto ns = utc_now_ns();
        return ns < 0 ? 0 : ns / 1'000'000;
    }
};

// The process-wide real clock.
Clock& system_clock();

} // namespace mz::platform
