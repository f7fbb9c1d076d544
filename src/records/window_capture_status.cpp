#include "records/window_capture_status.hpp"

#include <array>

namespace mz::records {

namespace {

struct KindNames {
    std::string_view json;
    std::string_view log;
};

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

constexpr std::array<std::string_view, 4> kEncoderPathNames {
    "mediaFoundationHardwareH264",
    "mediaFoundationHardwareAdapterLuidH264",
    "mediaFoundationSoftwareH264",
    "d3dFrameReadbackSinkWriter",
};

} // namespace

std::string_view json_name(EncoderFailureKind kind)
{
    return kFailureKindNames[std::size_t(kind)].json;
}

std::string_view log_name(EncoderFailureKind kind)
{
    return kFailureKindNames[std::size_t(kind)].log;
}

std::string_view json_name(EncoderPath path)
{
    return kEncoderPathNames[std::size_t(path)];
}

void write_json(JsonWriter& writer, EncoderFailureKind kind)
{
    writer.string(json_name(kind));
}

void write_json(JsonWriter& writer, EncoderPath path)
{
    writer.string(json_name(path));
}

void write_json(JsonWriter& writer, const ResizeEvent& record)
{
    writer.begin_object();
    writer.member_int64("atUtcMs", record.at_utc_ms);
    write_geometry_members(writer, record);
    writer.member_bool("followed", record.followed);
    writer.end_object();
}

void write_json(JsonWriter& writer, const AdapterAttempt& record)
{
    writer.begin_object();
    writer.member_string("adapter", record.adapter);
    writer.key("luid");
    writer.optional_string(record.luid);
    writer.member_string("step", record.step);
    writer.member_string("message", record.message);
    writer.end_object();
}

void write_json(JsonWriter& writer, const AdapterIdentity& record)
{
    writer.begin_object();
    writer.member_string("name", record.name);
    writer.key("luid");
    writer.optional_string(record.luid);
    writer.key("vendorId");
    writer.optional_uint32(record.vendor_id);
    writer.key("dedicatedVideoMemory");
    writer.optional_uint64(record.dedicated_video_memory);
    writer.member_bool("software", record.software);
    writer.end_object();
}

void write_json(JsonWriter& writer, const WindowCaptureStatus& s)
{
    writer.begin_object();
    writer.member_bool("supported", s.supported);
    writer.member_bool("enabled", s.enabled);
    writer.member_bool("recording", s.recording);
    writer.member_uint64("queuedFrames", s.queued_frames);
    writer.member_uint64("metadataDroppedFrames", s.metadata_dropped_frames);
    writer.member_uint64("invalidFrames", s.invalid_frames);
    writer.member_uint64("capturedFrames", s.captured_frames);
    writer.member_uint64("writerSubmittedFrames", s.writer_submitted_frames);
    writer.key("writerFirstSystemRelativeTime100ns");
    writer.optional_int64(s.writer_first_system_relative_time_100ns);
    writer.key("writerLastSystemRelativeTime100ns");
    writer.optional_int64(s.writer_last_system_relative_time_100ns);
    writer.member_uint64("encoderErrors", s.encoder_errors);
    writer.member_uint64("writerDroppedFrames", s.writer_dropped_frames);
    writer.key("adapterIdentity");
    writer.optional_string(s.adapter_identity);
    writer.key("encoderPath");
    s.encoder_path ? write_json(writer, *s.encoder_path) : writer.null();
    writer.key("captureWidth");
    writer.optional_uint32(s.capture_width);
    writer.key("captureHeight");
    writer.optional_uint32(s.capture_height);
    writer.key("encodeWidth");
    writer.optional_uint32(s.encode_width);
    writer.key("encodeHeight");
    writer.optional_uint32(s.encode_height);
    writer.key("firstPacketPts100ns");
    writer.optional_int64(s.first_packet_pts_100ns);
    writer.key("lastPacketPts100ns");
    writer.optional_int64(s.last_packet_pts_100ns);
    writer.member_uint64("submittedPackets", s.submitted_packets);
    writer.member_uint64("droppedPackets", s.dropped_packets);
    writer.key("lastEncoderFailure");
    s.last_encoder_failure ? write_json(writer, *s.last_encoder_failure) : writer.null();
    writer.key("lastEncoderFailureMessage");
    writer.optional_string(s.last_encoder_failure_message);
    writer.key("lastHardwareRejection");
    writer.optional_string(s.last_hardware_rejection);
    writer.key("firstSystemRelativeTime100ns");
    writer.optional_int64(s.first_system_relative_time_100ns);
    writer.key("lastSystemRelativeTime100ns");
    writer.optional_int64(s.last_system_relative_time_100ns);
    writer.member_uint64("replayKeyframes", s.replay_keyframes);
    writer.member_uint64("replayEvictedPackets", s.replay_evicted_packets);
    writer.member_uint64("replayCoverageGaps", s.replay_coverage_gaps);
    writer.member_uint64("replayBytes", s.replay_bytes);
    writer.key("resizeEvents");
    writer.begin_array();
    for (auto& event : s.resize_events)
        write_json(writer, event);
    writer.end_array();
    writer.member_string("clockSource", s.clock_source);
    writer.member_string("timebaseVersion", s.timebase_version);
    writer.key("clockAnchorUtcMs");
    writer.optional_int64(s.clock_anchor_utc_ms);
    writer.key("clockAnchorQpcNs");
    writer.optional_uint128(s.clock_anchor_qpc_ns);
    writer.key("lastStartError");
    writer.optional_string(s.last_start_error);
    writer.key("lastStartErrorAtUtcMs");
    writer.optional_int64(s.last_start_error_at_utc_ms);
    writer.key("lastAdapterAttempts");
    writer.begin_array();
    for (auto& attempt : s.last_adapter_attempts)
        write_json(writer, attempt);
    writer.end_array();
    writer.member_bool("gpuDriverSuspect", s.gpu_driver_suspect);
    writer.member_string("retryMode", s.retry_mode);
    writer.end_object();
}

std::string write_window_capture_status(const WindowCaptureStatus& status)
{
    return to_compact_json(status);
}

std::string write_window_capture_status_pretty(const WindowCaptureStatus& status)
{
    return to_pretty_json(status);
}

std::string respond_window_capture_status(WindowCaptureStatus status)
{
    return to_compact_json(status);
}

} // namespace mz::records
