/*
 * Turns the raw input status and the raw snapshot receipt into JSON in two different ways. The
 * status is streamed through a JsonWriter, so its keys come out in the order of the calls, and
 * respond_raw_input_status returns that stream as compact text. The receipt is built as a
 * JsonValue, whose object map sorts keys by byte, so the order of its set calls has no effect on
 * the output.
 */
#include "records/raw_input_status.hpp"

namespace mz::records {

// Follows the writer's layout. The nested captureClock goes through its own write_json overload on
// the same writer, so it is compact or pretty along with the status. Each optional member keeps
// its key and writes null when absent, so every answer carries the same key set.
void write_json(JsonWriter& writer, const RawInputStatus& s)
{
    writer.begin_object();
    writer.member_bool("supported", s.supported);
    writer.member_bool("enabled", s.enabled);
    writer.member_bool("kovaakProcessPresent", s.kovaak_process_present);
    writer.member_bool("captureHealthy", s.capture_healthy);
    writer.member_uint64("bufferedPoints", s.buffered_points);
    writer.member_uint64("droppedPoints", s.dropped_points);
    writer.member_uint64("expiredPoints", s.expired_points);
    writer.member_optional_int64("lastSnapshotAtMs", s.last_snapshot_at_ms);
    writer.member_uint64("lastSnapshotPoints", s.last_snapshot_points);
    writer.member_uint64("snapshotFailures", s.snapshot_failures);
    writer.member_optional_string("snapshotErrorCode", s.snapshot_error_code);
    writer.member_optional_int64("snapshotErrorAtMs", s.snapshot_error_at_ms);
    writer.member_optional_string("snapshotError", s.snapshot_error);
    writer.member_uint64("gateDiscardedEvents", s.gate_discarded_events);
    writer.member_optional_int64("gateLastDiscardMs", s.gate_last_discard_ms);
    writer.member_optional_int64("lastWmInputSeenMs", s.last_wm_input_seen_ms);
    writer.member_optional_int64("lastProbeOkAtMs", s.last_probe_ok_at_ms);
    writer.member_uint64("probeFailures", s.probe_failures);
    // The output order is fixed by these calls. Swapping this line with the next changes the bytes
    // of the answer.
    writer.member_string("timebaseVersion", s.timebase_version);
    writer.member_string("clockSource", s.clock_source);
    writer.member_int64("clockAnchorUtcMs", s.clock_anchor_utc_ms);
    // Written as a full 128-bit digit run, so a value above 2^64-1 keeps all its digits here.
    writer.member_uint128("clockAnchorMonotonicNs", s.clock_anchor_monotonic_ns);
    writer.member_json("captureClock", s.capture_clock);
    writer.end_object();
}

// Takes the status by value and serializes it compact through to_compact_json, which starts from a
// 128-byte reservation.
std::string respond_raw_input_status(RawInputStatus status)
{
    return to_compact_json(status);
}

JsonValue to_json_value(const RawSnapshotReceipt& r)
{
    // The sort puts captureSessionStartEpochMs first and timebaseVersion last.
    // queueDropFirstEpochMs and queueDropLastEpochMs come before queueDroppedPoints because the
    // bytes 'F' and 'L' are lower than 'p'.
    JsonValue value = JsonValue::object();
    value.set("receiptVersion", JsonValue::string(r.receipt_version));
    value.set("captureSessionStartEpochMs", JsonValue::int64(r.capture_session_start_epoch_ms));
    value.set("coveredThroughEpochMs", JsonValue::int64(r.covered_through_epoch_ms));
    value.set("snapshotAtEpochMs", JsonValue::int64(r.snapshot_at_epoch_ms));
    value.set("pointCount", JsonValue::uint64(r.point_count));
    value.set("queueDroppedPoints", JsonValue::uint64(r.queue_dropped_points));
    // An absent optional becomes a null member, not a missing key.
    value.set("queueDropFirstEpochMs", JsonValue::optional_int64(r.queue_drop_first_epoch_ms));
    value.set("queueDropLastEpochMs", JsonValue::optional_int64(r.queue_drop_last_epoch_ms));
    value.set("ringExpiredPoints", JsonValue::uint64(r.ring_expired_points));
    value.set("ringExpiredThroughEpochMs", JsonValue::optional_int64(r.ring_expired_through_epoch_ms));
    value.set("clockSource", JsonValue::string(r.clock_source));
    value.set("timebaseVersion", JsonValue::string(r.timebase_version));
    return value;
}

} // namespace mz::records
