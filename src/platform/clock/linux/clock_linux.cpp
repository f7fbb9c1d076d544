/*
 * Supplies the Linux Clock: system_clock returns one static LinuxClock, built on first call, which
 * reads CLOCK_REALTIME and CLOCK_MONOTONIC through clock_gettime and converts each to nanoseconds.
 */
#include "platform/clock/clock.hpp"

#include <ctime>

namespace mz::platform {
namespace {

class LinuxClock final : public Clock {
public:
    std::int64_t utc_now_ns() const override
    {
        timespec ts {};
        clock_gettime(CLOCK_REALTIME, &ts);
        // For example, 3 s and 5 ns give 3000000005.
        return std::int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
    }
    std::uint64_t monotonic_ns() const override
    {
        timespec ts {};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return std::uint64_t(ts.tv_sec) * 1'000'000'000u + std::uint64_t(ts.tv_nsec);
    }
};

} // namespace

Clock& system_clock()
{
    static LinuxClock clock;
    return clock;
}

} // namespace mz::platform
