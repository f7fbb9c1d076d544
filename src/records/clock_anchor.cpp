#include "records/clock_anchor.hpp"

#include "platform/clock/clock.hpp"

#include <limits>
#include <mutex>

namespace mz::records {

namespace {

constexpr std::uint64_t kNanosPerSecond = 1'000'000'000;

// The monotonic instant of the first fallback anchor in this process; never changed afterwards.
std::uint64_t fallback_origin(const platform::Clock& clock)
{
    static std::once_flag once;
    static std::uint64_t origin = 0;
    std::call_once(once, [&] { origin = clock.monotonic_ns(); });
    return origin;
}

u128 counter_to_ns(std::uint64_t ticks, std::uint64_t frequency)
{
    // A 64-bit tick count times 1e9 always fits 128 bits; the saturation guards a wider counter.
    u128 product = u128(ticks) * kNanosPerSecond;
    if (ticks != 0 && product / ticks != kNanosPerSecond)
        product = std::numeric_limits<u128>::max();
    return product / frequency;
}

} // namespace

CaptureClockAnchor capture_clock_anchor(const platform::Clock& clock)
{
    // The counter is read first, then the wall clock.
    PerformanceCounterReading counter { clock.monotonic_ns(), kNanosPerSecond };
    return capture_clock_anchor_with_counter(clock, counter);
}

CaptureClockAnchor capture_clock_anchor_with_counter(const platform::Clock& clock, std::optional<PerformanceCounterReading> counter)
{
    CaptureClockAnchor anchor;
    if (counter && counter->frequency > 0) {
        anchor.utc_epoch_ms = clock.utc_now_ms();
        anchor.monotonic_elapsed_ns = counter_to_ns(counter->ticks, counter->frequency);
        anchor.clock_source = kClockSourceQpc;
    } else {
        anchor.utc_epoch_ms = clock.utc_now_ms();
        std::uint64_t origin = fallback_origin(clock);
        std::uint64_t now = clock.monotonic_ns();
        anchor.monotonic_elapsed_ns = now > origin ? now - origin : 0;
        anchor.clock_source = kClockSourceMonotonicFallback;
    }
    anchor.timebase_version = kTimebaseVersion;
    return anchor;
}

void write_json(JsonWriter& writer, const CaptureClockAnchor& anchor)
{
    writer.begin_object();
    writer.member_int64("utcEpochMs", anchor.utc_epoch_ms);
    writer.member_uint128("monotonicElapsedNs", anchor.monotonic_elapsed_ns);
    writer.member_string("clockSource", anchor.clock_source);
    writer.member_string("timebaseVersion", anchor.timebase_version);
    writer.end_object();
}

} // namespace mz::records
