/*
 * Checks capture_clock_anchor and capture_clock_anchor_with_counter against a fake clock. A
 * counter reading with a nonzero frequency is converted to nanoseconds in 128-bit arithmetic and
 * labelled utc_epoch_ms+qpc. A missing reading or a zero frequency switches to a monotonic
 * fallback with its own label. The file also covers clamping of negative wall time, ordering on
 * the real system clock, and the compact and pretty JSON forms.
 */
#include "records/clock_anchor.hpp"

#include "fakes/fake_clock.hpp"

#include <gtest/gtest.h>

using namespace mz::records;

TEST(CaptureClockAnchor, CounterBranchUsesTheMonotonicClockAsThePerformanceCounter)
{
    mz::fakes::FakeClock clock;
    clock.set_utc_ms(1'700'000'000'123);
    // Without an explicit counter, the clock's monotonic nanoseconds are reported unchanged and
    // still carry the qpc label.
    clock.set_monotonic_ns(42'000'000'007);
    auto anchor = capture_clock_anchor(clock);
    EXPECT_EQ(anchor.utc_epoch_ms, 1'700'000'000'123);
    EXPECT_TRUE(anchor.monotonic_elapsed_ns == 42'000'000'007);
    EXPECT_EQ(anchor.clock_source, "utc_epoch_ms+qpc");
    EXPECT_EQ(anchor.timebase_version, "time_alignment.v2");
}

TEST(CaptureClockAnchor, ConvertsTicksAtTheirFrequencyIn128BitArithmetic)
{
    mz::fakes::FakeClock clock;
    // 12,345 ticks at 10 MHz is 100 ns per tick, so 1,234,500 ns.
    auto at_10mhz = capture_clock_anchor_with_counter(clock, PerformanceCounterReading { 12'345, 10'000'000 });
    EXPECT_TRUE(at_10mhz.monotonic_elapsed_ns == 1'234'500);
    // UINT64_MAX ticks at 1 Hz is far above 2^64 ns and must not wrap.
    auto huge = capture_clock_anchor_with_counter(clock, PerformanceCounterReading { UINT64_MAX, 1 });
    // The result is UINT64_MAX × 1,000,000,000 ns, which is beyond 64 bits, so it is compared as
    // decimal text through u128_to_string.
    EXPECT_EQ(u128_to_string(huge.monotonic_elapsed_ns), "18446744073709551615000000000");
    EXPECT_EQ(huge.clock_source, "utc_epoch_ms+qpc");
}

TEST(CaptureClockAnchor, FallbackBranchCountsFromTheProcessFallbackOrigin)
{
    mz::fakes::FakeClock clock;
    clock.set_monotonic_ns(9'000'000'000);
    // The fallback counts from a process-wide origin rather than from the fake clock's zero, so
    // only the 1,234 ns difference between the two anchors is checked.
    auto first = capture_clock_anchor_with_counter(clock, std::nullopt);
    clock.advance_ns(1'234);
    auto second = capture_clock_anchor_with_counter(clock, PerformanceCounterReading { 77, 0 }); // no frequency
    EXPECT_EQ(first.clock_source, "utc_epoch_ms+monotonic_fallback");
    EXPECT_EQ(second.clock_source, "utc_epoch_ms+monotonic_fallback");
    EXPECT_TRUE(second.monotonic_elapsed_ns - first.monotonic_elapsed_ns == 1'234);
    EXPECT_EQ(second.timebase_version, "time_alignment.v2");
}

TEST(CaptureClockAnchor, WallClockBefore1970ReadsAsZero)
{
    mz::fakes::FakeClock clock;
    // Five seconds before the epoch; both capture paths clamp this to 0 instead of writing a
    // negative millisecond count.
    clock.set_utc_ns(-5'000'000'000);
    EXPECT_EQ(capture_clock_anchor(clock).utc_epoch_ms, 0);
    EXPECT_EQ(capture_clock_anchor_with_counter(clock, std::nullopt).utc_epoch_ms, 0);
}

TEST(CaptureClockAnchor, SystemClockAnchorsDoNotGoBackwards)
{
    auto a = capture_clock_anchor(mz::platform::system_clock());
    auto b = capture_clock_anchor(mz::platform::system_clock());
    EXPECT_TRUE(b.monotonic_elapsed_ns >= a.monotonic_elapsed_ns);
    // A sanity floor on real wall time in milliseconds, which a clock stuck at or near zero would
    // fail.
    EXPECT_GT(a.utc_epoch_ms, 1'600'000'000'000);
}

TEST(CaptureClockAnchor, CompactAndPrettyForms)
{
    // utcEpochMs of -1 is written as given, so the JSON writers do no clamping. The monotonic
    // value is 2^64 + 5 = 18446744073709551621.
    CaptureClockAnchor anchor { -1, (u128(1) << 64) + 5, "utc_epoch_ms+qpc", "time_alignment.v2" };
    EXPECT_EQ(to_compact_json(anchor),
        "{\"utcEpochMs\":-1,\"monotonicElapsedNs\":18446744073709551621,"
        "\"clockSource\":\"utc_epoch_ms+qpc\",\"timebaseVersion\":\"time_alignment.v2\"}");
    EXPECT_EQ(to_pretty_json(anchor),
        "{\n"
        "  \"utcEpochMs\": -1,\n"
        "  \"monotonicElapsedNs\": 18446744073709551621,\n"
        "  \"clockSource\": \"utc_epoch_ms+qpc\",\n"
        "  \"timebaseVersion\": \"time_alignment.v2\"\n"
        "}");
}
