#pragma once
// RawInputTelemetry: the counters, stamps, flags and last-error record of one run of raw input.
//
// Shared by reference count between the state, the pump and the snapshot worker; a thread of an
// earlier run that still holds a block goes on using it. The plain fields are atomics; the error
// record has its own lock (the record lock), taken after the state lock and never around another lock.
#include "lib/guarded.hpp"
#include "platform/clock/clock.hpp"
#include "records/clock_anchor.hpp"
#include "records/raw_input_status.hpp"

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace mz::raw_input {

inline constexpr std::int64_t kAbsentMs = std::numeric_limits<std::int64_t>::min();

struct RawSnapshotRecord {
    std::optional<std::int64_t> last_snapshot_at_ms;
    std::optional<std::int64_t> snapshot_error_at_ms;
    std::optional<std::string> snapshot_error_code;
    std::optional<std::string> snapshot_error;
    std::uint64_t last_snapshot_points = 0;
    std::uint64_t snapshot_failures = 0;
};

struct RawInputTelemetry {
    explicit RawInputTelemetry(const platform::Clock& clock);

    const platform::Clock& clock;
    const records::CaptureClockAnchor anchor;
    std::atomic<std::uint64_t> buffered_points { 0 };
    std::atomic<std::uint64_t> dropped_points { 0 };
    std::atomic<std::int64_t> queue_drop_first_ms { std::numeric_limits<std::int64_t>::max() };
    std::atomic<std::int64_t> queue_drop_last_ms { kAbsentMs };
    std::atomic<std::uint64_t> expired_points { 0 };
    std::atomic<std::int64_t> ring_expired_through_ms { kAbsentMs };
    std::atomic<std::uint64_t> gate_discarded_events { 0 };
    std::atomic<std::int64_t> gate_last_discard_ms { kAbsentMs };
    std::atomic<std::int64_t> last_wm_input_seen_ms { kAbsentMs };
    std::atomic<std::int64_t> last_probe_ok_at_ms { kAbsentMs };
    std::atomic<std::uint64_t> probe_failures { 0 };
    std::atomic<std::int64_t> stamp_guard_ms { kAbsentMs };
    Guarded<RawSnapshotRecord> snapshot_record;
    std::atomic<bool> input_registered { false };
    std::atomic<bool> kovaak_process_present { false };
    std::atomic<bool> health_error_recorded { false };
};

using TelemetryRef = std::shared_ptr<RawInputTelemetry>;

void fetch_max(std::atomic<std::int64_t>& cell, std::int64_t value);
void fetch_min(std::atomic<std::int64_t>& cell, std::int64_t value);

// A UTC millisecond stamp that never goes backwards within one telemetry block: the wall clock or the
// latest stamp handed out, whichever is larger.
std::int64_t raw_utc_stamp(RawInputTelemetry& telemetry);

// A refused point: droppedPoints += 1 and the drop window takes its stamp.
void note_dropped_point(RawInputTelemetry& telemetry, std::int64_t timestamp_ms);

// Records the last error (replacing an earlier one) and counts it in snapshotFailures.
void record_raw_snapshot_error(RawInputTelemetry& telemetry, std::string_view code, std::string_view message);

// Clears a recorded capture-health error ("raw_input_data_failed", "raw_input_registration_failed",
// "kovaak_process_probe_failed"); other codes stay until a successful snapshot write.
void clear_raw_health_error(RawInputTelemetry& telemetry);

records::RawInputStatus build_raw_input_status(RawInputTelemetry& telemetry, bool enabled);

} // namespace mz::raw_input
