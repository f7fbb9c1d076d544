#pragma once
// The capture clock anchor: one UTC wall-clock reading paired with one monotonic ("performance
// counter") reading, so capture times on the monotonic timeline map to UTC milliseconds.
// On Linux the performance counter is CLOCK_MONOTONIC in nanoseconds (frequency 1 GHz); the source
// texts stay as peers and stored receipts expect them.
#include "records/json.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace mz::platform {
class Clock;
}

namespace mz::records {

inline constexpr const char* kClockSourceQpc = "utc_epoch_ms+qpc";
inline constexpr const char* kClockSourceMonotonicFallback = "utc_epoch_ms+monotonic_fallback";
inline constexpr const char* kTimebaseVersion = "time_alignment.v2";

// Plain value; copied freely. Field order is the JSON key order.
struct CaptureClockAnchor {
    std::int64_t utc_epoch_ms = 0; // "utcEpochMs"; 0 when the wall clock reads before 1970
    u128 monotonic_elapsed_ns = 0; // "monotonicElapsedNs"
    std::string clock_source = kClockSourceQpc; // "clockSource" (window capture extends it)
    std::string timebase_version = kTimebaseVersion; // "timebaseVersion"

    friend bool operator==(const CaptureClockAnchor&, const CaptureClockAnchor&) = default;
};

// One reading of the performance counter: ticks and ticks per second.
struct PerformanceCounterReading {
    std::uint64_t ticks = 0;
    std::uint64_t frequency = 0;
};

// Takes a fresh anchor: the counter first (clock.monotonic_ns() at 1 GHz), then the wall clock.
// Never fails; any thread.
CaptureClockAnchor capture_clock_anchor(const platform::Clock& clock);

// The same with an explicit counter reading; nullopt (or a frequency of 0) means the counter failed and
// takes the fallback branch: nanoseconds since the process-wide fallback origin, taken from
// clock.monotonic_ns() the first time this branch runs, and source "utc_epoch_ms+monotonic_fallback".
// ns = ticks * 1e9 / frequency in 128-bit arithmetic (cannot overflow for 64-bit ticks).
CaptureClockAnchor capture_clock_anchor_with_counter(const platform::Clock& clock, std::optional<PerformanceCounterReading> counter);

// File form: {"utcEpochMs":..,"monotonicElapsedNs":..,"clockSource":"..","timebaseVersion":".."}.
// The writer's layout (compact or pretty) applies.
void write_json(JsonWriter& writer, const CaptureClockAnchor& anchor);

} // namespace mz::records
