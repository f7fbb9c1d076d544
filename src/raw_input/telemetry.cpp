#include "raw_input/telemetry.hpp"

#include <algorithm>
#include <array>

namespace mz::raw_input {
namespace {

constexpr std::array<std::string_view, 3> kHealthCodes = { "raw_input_data_failed", "raw_input_registration_failed",
    "kovaak_process_probe_failed" };

bool is_health_code(std::string_view code)
{
    for (auto known : kHealthCodes) {
        if (code == known)
            return true;
    }
    return false;
}

std::optional<std::int64_t> present(const std::atomic<std::int64_t>& cell)
{
    auto value = cell.load();
    if (value == kAbsentMs)
        return std::nullopt;
    return value;
}

} // namespace

RawInputTelemetry::RawInputTelemetry(const platform::Clock& clock_)
    : clock(clock_)
    , anchor(records::capture_clock_anchor(clock_))
{
}

void fetch_max(std::atomic<std::int64_t>& cell, std::int64_t value)
{
    auto current = cell.load();
    while (current < value && !cell.compare_exchange_weak(current, value)) {
    }
}

void fetch_min(std::atomic<std::int64_t>& cell, std::int64_t value)
{
    auto current = cell.load();
    while (current > value && !cell.compare_exchange_weak(current, value)) {
    }
}

std::int64_t raw_utc_stamp(RawInputTelemetry& telemetry)
{
    // Truncating division: a clock before 1970 gives a negative stamp, as the file format allows.
    std::int64_t now = telemetry.clock.utc_now_ns() / 1'000'000;
    auto guard = telemetry.stamp_guard_ms.load();
    while (true) {
        std::int64_t stamp = std::max(now, guard);
        if (guard >= stamp || telemetry.stamp_guard_ms.compare_exchange_weak(guard, stamp))
            return stamp;
    }
}

void note_dropped_point(RawInputTelemetry& telemetry, std::int64_t timestamp_ms)
{
    telemetry.dropped_points.fetch_add(1);
    fetch_min(telemetry.queue_drop_first_ms, timestamp_ms);
    fetch_max(telemetry.queue_drop_last_ms, timestamp_ms);
}

void record_raw_snapshot_error(RawInputTelemetry& telemetry, std::string_view code, std::string_view message)
{
    auto now = telemetry.clock.utc_now_ms();
    (void)telemetry.snapshot_record.with_locked([&](RawSnapshotRecord& record) {
        record.snapshot_failures += 1;
        record.snapshot_error_code = std::string(code);
        record.snapshot_error_at_ms = now;
        record.snapshot_error = std::string(message);
        telemetry.health_error_recorded = is_health_code(code);
    });
}

void clear_raw_health_error(RawInputTelemetry& telemetry)
{
    if (!telemetry.health_error_recorded.load())
        return;
    (void)telemetry.snapshot_record.with_locked([&](RawSnapshotRecord& record) {
        if (record.snapshot_error_code && is_health_code(*record.snapshot_error_code)) {
            record.snapshot_error_code.reset();
            record.snapshot_error_at_ms.reset();
            record.snapshot_error.reset();
        }
        telemetry.health_error_recorded = false;
    });
}

records::RawInputStatus build_raw_input_status(RawInputTelemetry& telemetry, bool enabled)
{
    records::RawInputStatus status;
    status.supported = true;
    status.enabled = enabled;
    auto copied = telemetry.snapshot_record.with_locked([&](RawSnapshotRecord& record) {
        status.last_snapshot_at_ms = record.last_snapshot_at_ms;
        status.last_snapshot_points = record.last_snapshot_points;
        status.snapshot_failures = record.snapshot_failures;
        status.snapshot_error_code = record.snapshot_error_code;
        status.snapshot_error_at_ms = record.snapshot_error_at_ms;
        status.snapshot_error = record.snapshot_error;
        status.kovaak_process_present = telemetry.kovaak_process_present.load();
        status.capture_healthy = telemetry.input_registered.load() && !record.snapshot_error_code;
    });
    if (!copied) {
        // A broken record lock: its fields stay absent or 0 and the capture is not called healthy.
        status.kovaak_process_present = telemetry.kovaak_process_present.load();
        status.capture_healthy = false;
    }
    status.buffered_points = telemetry.buffered_points.load();
    status.dropped_points = telemetry.dropped_points.load();
    status.expired_points = telemetry.expired_points.load();
    status.gate_discarded_events = telemetry.gate_discarded_events.load();
    status.gate_last_discard_ms = present(telemetry.gate_last_discard_ms);
    status.last_wm_input_seen_ms = present(telemetry.last_wm_input_seen_ms);
    status.last_probe_ok_at_ms = present(telemetry.last_probe_ok_at_ms);
    status.probe_failures = telemetry.probe_failures.load();
    status.timebase_version = telemetry.anchor.timebase_version;
    status.clock_source = telemetry.anchor.clock_source;
    status.clock_anchor_utc_ms = telemetry.anchor.utc_epoch_ms;
    status.clock_anchor_monotonic_ns = telemetry.anchor.monotonic_elapsed_ns;
    status.capture_clock = telemetry.anchor;
    return status;
}

} // namespace mz::raw_input
