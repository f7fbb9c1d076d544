#pragma once
// Window capture's status record and the records and enumerations inside it.
// Every key is always present; absent optionals are written as null. Compact and pretty forms come from
// the same write_json overload (the writer's layout decides).
#include "records/json.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mz::records {

inline constexpr const char* kWindowCaptureClockSource = "utc_epoch_ms+qpc+wgc_system_relative_time";

// Numbering 0..9 is the declaration order.
enum class EncoderFailureKind {
    HardwareUnavailable,
    AdapterMismatch,
    GpuConversionFailure,
    EncoderSetupFailure,
    EncoderRuntimeFailure,
    Backpressure,
    InvalidPacket,
    UnsupportedPacketTiming,
    CpuFallbackDenied,
    CaptureResizedUnsupported,
};
// JSON value, camelCase ("hardwareUnavailable").
std::string_view json_name(EncoderFailureKind kind);
// Name in log lines ("HardwareUnavailable", after "kind=").
std::string_view log_name(EncoderFailureKind kind);

enum class EncoderPath {
    MediaFoundationHardwareH264, // "mediaFoundationHardwareH264"
    MediaFoundationHardwareAdapterLuidH264, // "mediaFoundationHardwareAdapterLuidH264"
    MediaFoundationSoftwareH264, // "mediaFoundationSoftwareH264"
    D3dFrameReadbackSinkWriter, // "d3dFrameReadbackSinkWriter" (never set)
};
std::string_view json_name(EncoderPath path);

struct ResizeEvent {
    std::int64_t at_utc_ms = 0; // 0 when it cannot be computed
    std::uint32_t src_width = 0;
    std::uint32_t src_height = 0;
    std::int64_t dst_x = 0;
    std::int64_t dst_y = 0;
    std::uint32_t dst_width = 0;
    std::uint32_t dst_height = 0;
    double scale = 1.0;
    bool followed = false;

    friend bool operator==(const ResizeEvent&, const ResizeEvent&) = default;
};

struct AdapterAttempt {
    std::string adapter;
    std::optional<std::string> luid;
    std::string step; // or "skip" for an adapter that was not tried
    std::string message;

    friend bool operator==(const AdapterAttempt&, const AdapterAttempt&) = default;
};

struct AdapterIdentity {
    std::string name;
    std::optional<std::string> luid;
    std::optional<std::uint32_t> vendor_id;
    std::optional<std::uint64_t> dedicated_video_memory;
    bool software = false;

    friend bool operator==(const AdapterIdentity&, const AdapterIdentity&) = default;
};

// 41 keys in declaration order.
struct WindowCaptureStatus {
    bool supported = true;
    bool enabled = false;
    bool recording = false;
    std::uint64_t queued_frames = 0;
    std::uint64_t metadata_dropped_frames = 0;
    std::uint64_t invalid_frames = 0;
    std::uint64_t captured_frames = 0;
    std::uint64_t writer_submitted_frames = 0;
    std::optional<std::int64_t> writer_first_system_relative_time_100ns;
    std::optional<std::int64_t> writer_last_system_relative_time_100ns;
    std::uint64_t encoder_errors = 0;
    std::uint64_t writer_dropped_frames = 0;
    std::optional<std::string> adapter_identity;
    std::optional<EncoderPath> encoder_path;
    std::optional<std::uint32_t> capture_width;
    std::optional<std::uint32_t> capture_height;
    std::optional<std::uint32_t> encode_width;
    std::optional<std::uint32_t> encode_height;
    std::optional<std::int64_t> first_packet_pts_100ns;
    std::optional<std::int64_t> last_packet_pts_100ns;
    std::uint64_t submitted_packets = 0;
    std::uint64_t dropped_packets = 0;
    std::optional<EncoderFailureKind> last_encoder_failure;
    std::optional<std::string> last_encoder_failure_message;
    std::optional<std::string> last_hardware_rejection;
    std::optional<std::int64_t> first_system_relative_time_100ns;
    std::optional<std::int64_t> last_system_relative_time_100ns;
    std::uint64_t replay_keyframes = 0;
    std::uint64_t replay_evicted_packets = 0;
    std::uint64_t replay_coverage_gaps = 0;
    std::uint64_t replay_bytes = 0;
    std::vector<ResizeEvent> resize_events; // oldest first, at most 16
    std::string clock_source = kWindowCaptureClockSource;
    std::string timebase_version = "time_alignment.v2";
    std::optional<std::int64_t> clock_anchor_utc_ms;
    std::optional<u128> clock_anchor_qpc_ns;
    std::optional<std::string> last_start_error;
    std::optional<std::int64_t> last_start_error_at_utc_ms;
    std::vector<AdapterAttempt> last_adapter_attempts;
    bool gpu_driver_suspect = false;
    std::string retry_mode = "wide"; // "strict" or "wide"

    friend bool operator==(const WindowCaptureStatus&, const WindowCaptureStatus&) = default;
};

void write_json(JsonWriter& writer, const ResizeEvent& record);
void write_json(JsonWriter& writer, const AdapterAttempt& record);
void write_json(JsonWriter& writer, const AdapterIdentity& record);
void write_json(JsonWriter& writer, EncoderFailureKind kind); // a JSON string
void write_json(JsonWriter& writer, EncoderPath path); // a JSON string
void write_json(JsonWriter& writer, const WindowCaptureStatus& status);

// Compact and pretty text of the status (the diagnostics file uses the pretty one).
std::string write_window_capture_status(const WindowCaptureStatus& status);
std::string write_window_capture_status_pretty(const WindowCaptureStatus& status);

// Answer of desktop_window_capture_status: the compact text as the command's JSON result.
std::string respond_window_capture_status(WindowCaptureStatus status);

} // namespace mz::records
