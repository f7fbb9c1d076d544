/*
 * Turns the window-capture status record and its nested records into JSON through one JsonWriter,
 * and gives string names for the two enumerations. Each enumeration name comes from indexing a
 * constant table by the enumerator's integer value, so each table's rows must stay in the
 * enumeration's declaration order. The status writer emits its fields in one fixed key order. It
 * hands the nested vectors and optional enums to the writer's member_array and
 * member_optional_json helpers. The three string entry points serialize the same status object and
 * differ only in the writer's layout or in how they take their argument.
 */
#include "records/window_capture_status.hpp"

#include <array>

namespace mz::records {

namespace {

// Two spellings per failure kind: json is the camelCase value written into status JSON, log is the
// PascalCase form used in log lines.
struct KindNames {
    std::string_view json;
    std::string_view log;
};

// Row i belongs to the EncoderFailureKind enumerator with value i, with ten rows for ten
// enumerators. Inserting or reordering an enumerator means editing this table at the same
// position.
constexpr std::array<KindNames, 10> kFailureKindNames { {
    { "hardwareUnavailable", "HardwareUnavailable" },
    { "adapterMismatch", "AdapterMismatch" },
    { "gpuConversionFailure", "GpuConversionFailure" },
    { "encoderSetupFailure", "EncoderSetupFailure" },
    { "encoderRuntimeFailure", "EncoderRuntimeFailure" },
    { "backpressure", "Backpressure" },
    { "invalidPacket", "InvalidPacket" },
    { "unsupportedPacketTiming", "UnsupportedPacketTiming" },
    { "cpuFallbackDenied", "CpuFallbackDenied" },
    { "captureResizedUnsupported", "CaptureResizedUnsupported" },
} };

// Indexed the same way by EncoderPath value, with four rows for the four enumerators.
constexpr std::array<std::string_view, 4> kEncoderPathNames {
    "mediaFoundationHardwareH264",
    "mediaFoundationHardwareAdapterLuidH264",
    "mediaFoundationSoftwareH264",
    "d3dFrameReadbackSinkWriter",
};

} // namespace

std::string_view json_name(EncoderFailureKind kind)
{
    // No range check: kind must be one of the declared enumerators because its integer value is
    // the table index directly (HardwareUnavailable → row 0 → "hardwareUnavailable").
    return kFailureKindNames[std::size_t(kind)].json;
}

std::string_view log_name(EncoderFailureKind kind)
{
    return kFailureKindNames[std::size_t(kind)].log;
}

// EncoderPath has only one spelling, and it is used for JSON.
std::string_view json_name(EncoderPath path)
{
    return kEncoderPathNames[std::size_t(path)];
}

void write_json(JsonWriter& writer, EncoderFailureKind kind)
{
    // Writes the enum as a bare JSON string value, so it can stand as a member value or as an
    // array element.
    writer.string(json_name(kind));
}

void write_json(JsonWriter& writer, EncoderPath path)
{
    writer.string(json_name(path));
}

void write_json(JsonWriter& writer, const ResizeEvent& record)
{
    writer.begin_object();
    // Key order is the call order: atUtcMs, then whatever write_geometry_members emits for this
    // record, then followed.
    writer.member_int64("atUtcMs", record.at_utc_ms);
    write_geometry_members(writer, record);
    writer.member_bool("followed", record.followed);
    writer.end_object();
}

void write_json(JsonWriter& writer, const AdapterAttempt& record)
{
    writer.begin_object();
    writer.member_string("adapter", record.adapter);
    writer.member_optional_string("luid", record.luid);
    writer.member_string("step", record.step);
    writer.member_string("message", record.message);
    writer.end_object();
}

void write_json(JsonWriter& writer, const AdapterIdentity& record)
{
    writer.begin_object();
    // The luid is handled the same way as in AdapterAttempt. vendorId and dedicatedVideoMemory are
    // optional numbers, and software is always written.
    writer.member_string("name", record.name);
    writer.member_optional_string("luid", record.luid);
    writer.member_optional_uint32("vendorId", record.vendor_id);
    writer.member_optional_uint64("dedicatedVideoMemory", record.dedicated_video_memory);
    writer.member_bool("software", record.software);
    writer.end_object();
}

void write_json(JsonWriter& writer, const WindowCaptureStatus& s)
{
    // Writes the 41 members one per line in the struct's declaration order. A new field needs its
    // own line here at the matching position, because each JSON key spelling is chosen per line
    // rather than derived from the field name.
    writer.begin_object();
    writer.member_bool("supported", s.supported);
    writer.member_bool("enabled", s.enabled);
    writer.member_bool("recording", s.recording);
    writer.member_uint64("queuedFrames", s.queued_frames);
    writer.member_uint64("metadataDroppedFrames", s.metadata_dropped_frames);
    writer.member_uint64("invalidFrames", s.invalid_frames);
    writer.member_uint64("capturedFrames", s.captured_frames);
    writer.member_uint64("writerSubmittedFrames", s.writer_submitted_frames);
    writer.member_optional_int64("writerFirstSystemRelativeTime100ns", s.writer_first_system_relative_time_100ns);
    writer.member_optional_int64("writerLastSystemRelativeTime100ns", s.writer_last_system_relative_time_100ns);
    writer.member_uint64("encoderErrors", s.encoder_errors);
    writer.member_uint64("writerDroppedFrames", s.writer_dropped_frames);
    // adapter_identity is held as a plain optional string, not as an AdapterIdentity record, so
    // the AdapterIdentity overload above is not what writes this key.
    writer.member_optional_string("adapterIdentity", s.adapter_identity);
    // encoderPath and lastEncoderFailure are handed over as optional enum values, not as
    // pre-converted strings.
    writer.member_optional_json("encoderPath", s.encoder_path);
    writer.member_optional_uint32("captureWidth", s.capture_width);
    writer.member_optional_uint32("captureHeight", s.capture_height);
    writer.member_optional_uint32("encodeWidth", s.encode_width);
    writer.member_optional_uint32("encodeHeight", s.encode_height);
    writer.member_optional_int64("firstPacketPts100ns", s.first_packet_pts_100ns);
    writer.member_optional_int64("lastPacketPts100ns", s.last_packet_pts_100ns);
    writer.member_uint64("submittedPackets", s.submitted_packets);
    writer.member_uint64("droppedPackets", s.dropped_packets);
    writer.member_optional_json("lastEncoderFailure", s.last_encoder_failure);
    writer.member_optional_string("lastEncoderFailureMessage", s.last_encoder_failure_message);
    writer.member_optional_string("lastHardwareRejection", s.last_hardware_rejection);
    writer.member_optional_int64("firstSystemRelativeTime100ns", s.first_system_relative_time_100ns);
    writer.member_optional_int64("lastSystemRelativeTime100ns", s.last_system_relative_time_100ns);
    writer.member_uint64("replayKeyframes", s.replay_keyframes);
    writer.member_uint64("replayEvictedPackets", s.replay_evicted_packets);
    writer.member_uint64("replayCoverageGaps", s.replay_coverage_gaps);
    writer.member_uint64("replayBytes", s.replay_bytes);
    // The vector is written as a JSON array in stored order, which puts the oldest resize first.
    writer.member_array("resizeEvents", s.resize_events);
    writer.member_string("clockSource", s.clock_source);
    writer.member_string("timebaseVersion", s.timebase_version);
    writer.member_optional_int64("clockAnchorUtcMs", s.clock_anchor_utc_ms);
    // The QPC anchor is a 128-bit value and has its own optional writer.
    writer.member_optional_uint128("clockAnchorQpcNs", s.clock_anchor_qpc_ns);
    writer.member_optional_string("lastStartError", s.last_start_error);
    writer.member_optional_int64("lastStartErrorAtUtcMs", s.last_start_error_at_utc_ms);
    writer.member_array("lastAdapterAttempts", s.last_adapter_attempts);
    writer.member_bool("gpuDriverSuspect", s.gpu_driver_suspect);
    writer.member_string("retryMode", s.retry_mode);
    writer.end_object();
}

std::string write_window_capture_status(const WindowCaptureStatus& status)
{
    // Takes the status by const reference. respond_window_capture_status below produces the same
    // compact text from a copy.
    return to_compact_json(status);
}

std::string write_window_capture_status_pretty(const WindowCaptureStatus& status)
{
    return to_pretty_json(status);
}

// Takes the status by value, and the returned text matches write_window_capture_status for the
// same status.
std::string respond_window_capture_status(WindowCaptureStatus status)
{
    return to_compact_json(status);
}

} // namespace mz::records
