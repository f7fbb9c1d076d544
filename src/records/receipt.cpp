/*
 * Converts the receipt records to JSON in two forms. The file form streams through write_json,
 * with members in the order of the calls; the value form builds JsonValue objects whose keys come
 * out sorted. Nested records reuse their own overloads: ReceiptRecord embeds the replay and the
 * file fingerprint, and the replay embeds the capture clock and an array of geometry events. Only
 * the clock's value form can fail, because it narrows qpcNs to 64 bits, and the replay's value
 * form passes that failure up.
 */
#include "records/receipt.hpp"

#include <limits>

namespace mz::records {

// The designated initializers must follow StoredCaptureClock's declaration order, as C++20
// requires. monotonic_elapsed_ns is stored as qpc_ns.
StoredCaptureClock stored_capture_clock(const CaptureClockAnchor& anchor)
{
    return StoredCaptureClock {
        .utc_epoch_ms = anchor.utc_epoch_ms,
        .qpc_ns = anchor.monotonic_elapsed_ns,
        .clock_source = anchor.clock_source,
        .timebase_version = anchor.timebase_version,
    };
}

void write_json(JsonWriter& writer, const FileFingerprint& record)
{
    writer.begin_object();
    writer.member_uint64("size", record.size);
    writer.member_string("digest", record.digest);
    writer.end_object();
}

// canonicalMs comes first, then the seven shared geometry members, which matches GeometryEvent's
// declaration order and the reader's field table.
void write_json(JsonWriter& writer, const GeometryEvent& record)
{
    writer.begin_object();
    writer.member_int64("canonicalMs", record.canonical_ms);
    write_geometry_members(writer, record);
    writer.end_object();
}

void write_json(JsonWriter& writer, const StoredCaptureClock& record)
{
    writer.begin_object();
    writer.member_int64("utcEpochMs", record.utc_epoch_ms);
    // The file form keeps the full 128-bit width. The value form below rejects anything at 2^64 or
    // above.
    writer.member_uint128("qpcNs", record.qpc_ns);
    writer.member_string("clockSource", record.clock_source);
    writer.member_string("timebaseVersion", record.timebase_version);
    writer.end_object();
}

void write_json(JsonWriter& writer, const StoredReplayReceipt& record)
{
    writer.begin_object();
    writer.member_int64("requestedStart100ns", record.requested_start_100ns);
    writer.member_int64("requestedEnd100ns", record.requested_end_100ns);
    writer.member_int64("decodeStart100ns", record.decode_start_100ns);
    writer.member_int64("visibleDuration100ns", record.visible_duration_100ns);
    writer.member_int64("decodePreroll100ns", record.decode_preroll_100ns);
    writer.member_uint64("packetCount", record.packet_count);
    writer.member_uint64("encodedBytes", record.encoded_bytes);
    writer.member_uint64("reencodedFrames", record.reencoded_frames);
    writer.member_json("captureClock", record.capture_clock);
    // The key is written even when the vector is empty. Each event goes through the GeometryEvent
    // overload, in stored order.
    writer.member_array("geometryEvents", record.geometry_events);
    writer.end_object();
}

// This is the top level of the receipt file. Nested replay and file objects are written by their
// overloads through the same writer.
void write_json(JsonWriter& writer, const ReceiptRecord& record)
{
    writer.begin_object();
    writer.member_string("version", record.version);
    writer.member_string("requestDigest", record.request_digest);
    writer.member_string("requestId", record.request_id);
    writer.member_uint64("runId", record.run_id);
    writer.member_string("captureSessionId", record.capture_session_id);
    writer.member_int64("startEpochMs", record.start_epoch_ms);
    writer.member_int64("endEpochMs", record.end_epoch_ms);
    writer.member_json("replay", record.replay);
    writer.member_json("file", record.file);
    writer.end_object();
}

JsonValue to_json_value(const FileFingerprint& record)
{
    JsonValue value = JsonValue::object();
    value.set("size", JsonValue::uint64(record.size));
    value.set("digest", JsonValue::string(record.digest));
    return value;
}

// The sorted output reads canonicalMs, dstHeight, dstWidth, dstX, dstY, scale, srcHeight,
// srcWidth, whatever the order of the set calls below.
JsonValue to_json_value(const GeometryEvent& record)
{
    JsonValue value = JsonValue::object();
    value.set("canonicalMs", JsonValue::int64(record.canonical_ms));
    // The 32-bit sizes are widened and stored as unsigned 64-bit values.
    value.set("srcWidth", JsonValue::uint64(record.src_width));
    value.set("srcHeight", JsonValue::uint64(record.src_height));
    value.set("dstX", JsonValue::int64(record.dst_x));
    value.set("dstY", JsonValue::int64(record.dst_y));
    value.set("dstWidth", JsonValue::uint64(record.dst_width));
    value.set("dstHeight", JsonValue::uint64(record.dst_height));
    value.set("scale", JsonValue::float64(record.scale)); // written as null when not finite
    return value;
}

std::expected<JsonValue, std::string> to_json_value(const StoredCaptureClock& record)
{
    // The check runs before anything is built, so a failure leaves no partial object. For example,
    // qpc_ns = 2^64 fails, while 2^64-1 passes.
    if (record.qpc_ns > std::numeric_limits<std::uint64_t>::max())
        return std::unexpected(std::string("number out of range"));
    JsonValue value = JsonValue::object();
    value.set("utcEpochMs", JsonValue::int64(record.utc_epoch_ms));
    // The cast is exact, because the check above ruled out larger values.
    value.set("qpcNs", JsonValue::uint64(std::uint64_t(record.qpc_ns)));
    value.set("clockSource", JsonValue::string(record.clock_source));
    value.set("timebaseVersion", JsonValue::string(record.timebase_version));
    return value;
}

std::expected<JsonValue, std::string> to_json_value(const StoredReplayReceipt& record)
{
    // The clock is converted first, so a range failure returns with its text unchanged before any
    // other member is built.
    auto clock = to_json_value(record.capture_clock);
    if (!clock)
        return std::unexpected(clock.error());
    JsonValue value = JsonValue::object();
    value.set("requestedStart100ns", JsonValue::int64(record.requested_start_100ns));
    value.set("requestedEnd100ns", JsonValue::int64(record.requested_end_100ns));
    value.set("decodeStart100ns", JsonValue::int64(record.decode_start_100ns));
    value.set("visibleDuration100ns", JsonValue::int64(record.visible_duration_100ns));
    value.set("decodePreroll100ns", JsonValue::int64(record.decode_preroll_100ns));
    value.set("packetCount", JsonValue::uint64(record.packet_count));
    value.set("encodedBytes", JsonValue::uint64(record.encoded_bytes));
    value.set("reencodedFrames", JsonValue::uint64(record.reencoded_frames));
    // Moves the built object out of the expected instead of copying it.
    value.set("captureClock", std::move(*clock));
    JsonValue::Array events;
    events.reserve(record.geometry_events.size());
    // GeometryEvent's value form cannot fail, so no per-event check is needed. The reserve above
    // sizes the array once.
    for (auto& event : record.geometry_events)
        events.push_back(to_json_value(event));
    value.set("geometryEvents", JsonValue::array(std::move(events)));
    return value;
}

} // namespace mz::records
