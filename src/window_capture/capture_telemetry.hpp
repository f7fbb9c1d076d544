#pragma once
// The two shared records of the capture path: CaptureTelemetry (counters and facts every layer updates
// and the status reads) and CaptureStartDiagnostics (the last failed start), plus the per-frame record
// CapturedFrame and its checks.
//
// Lock order: the window-capture lock, then at most one of the telemetry mutex and the
// start-diagnostics mutex, never both; the native log is innermost. Holders keep the telemetry mutex
// only for a few field reads or writes, never across a platform call, channel send or log write.
#include "lib/guarded.hpp"
#include "records/clock_anchor.hpp"
#include "records/window_capture_status.hpp"

#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mz::platform {
class Clock;
}

namespace mz::window_capture {

struct CapturedFrame {
    records::CaptureClockAnchor clock_anchor;
    std::uint64_t sequence = 0; // 1 for a session's first frame, never 0
    std::int64_t system_relative_time_100ns = 0; // capture time, never negative
    std::vector<std::uint8_t> pixels; // BGRA8; empty here, only the recording readback fills it
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

struct CaptureTelemetry {
    std::optional<std::int64_t> writer_first_srt_100ns;
    std::optional<std::int64_t> writer_last_srt_100ns;
    std::optional<std::int64_t> first_packet_pts_100ns;
    std::optional<std::int64_t> last_packet_pts_100ns;
    std::optional<std::int64_t> first_srt_100ns;
    std::optional<std::int64_t> last_srt_100ns;
    std::deque<CapturedFrame> metadata_queue;
    // (frame capture time, event), oldest first, at most 16.
    std::deque<std::pair<std::int64_t, records::ResizeEvent>> resize_events;
    std::optional<std::string> adapter_identity;
    std::optional<std::string> last_encoder_failure_message;
    std::optional<std::string> last_hardware_rejection;
    std::optional<std::uint32_t> capture_width;
    std::optional<std::uint32_t> capture_height;
    std::optional<std::uint32_t> encode_width;
    std::optional<std::uint32_t> encode_height;
    std::uint64_t frame_queue_capacity = 0; // fixed at construction
    std::uint64_t metadata_dropped_frames = 0;
    std::uint64_t invalid_frames = 0;
    std::uint64_t captured_frames = 0;
    std::uint64_t writer_submitted_frames = 0;
    std::uint64_t encoder_errors = 0;
    std::uint64_t writer_dropped_frames = 0;
    std::uint64_t submitted_packets = 0;
    std::uint64_t dropped_packets = 0;
    std::uint64_t replay_keyframes = 0;
    std::uint64_t replay_evicted_packets = 0;
    std::uint64_t replay_coverage_gaps = 0;
    std::uint64_t replay_bytes = 0;
    bool resize_following = false;
    std::optional<records::EncoderPath> encoder_path;
    std::optional<records::EncoderFailureKind> last_encoder_failure;

    explicit CaptureTelemetry(std::uint64_t capacity = 0)
        : frame_queue_capacity(capacity)
    {
    }
    // Everything back to empty and zero except the capacity (a capture start does this).
    void reset();
};

using SharedTelemetry = std::shared_ptr<Guarded<CaptureTelemetry>>;

// Records an encoder failure: the kind, and +1 on dropped_packets for Backpressure or on encoder_errors
// for every other kind. The caller holds the telemetry mutex.
void record_encoder_failure(CaptureTelemetry& telemetry, records::EncoderFailureKind kind);

// Keeps the last 16 resize events. The caller holds the telemetry mutex.
void record_resize_event(CaptureTelemetry& telemetry, const records::ResizeEvent& event, std::int64_t frame_time_100ns);

// Checks of a frame record; the first failure's text.
std::expected<void, std::string> validate_captured_frame(const CapturedFrame& frame);
// Validation, time order and counting (invalidFrames, capturedFrames, first/last frame time).
std::expected<void, std::string> account_captured_frame(CaptureTelemetry& telemetry, const CapturedFrame& frame);
// The same, then keeps the frame in the metadata queue while it has room (else counts a metadata drop).
std::expected<void, std::string> queue_captured_frame(CaptureTelemetry& telemetry, CapturedFrame frame);

// Environment lookups of window capture (injectable: tests must not race on the process environment).
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
EnvLookup process_environment();

// The switches of one capture run; each compared exactly ("strict", "1").
struct CaptureSwitches {
    bool strict = false;
    bool force_adapter_retry = false;
    bool simulate_default_device_failure = false;

    static CaptureSwitches read(const EnvLookup& env);
    std::string_view retry_mode() const { return strict ? "strict" : "wide"; }
};

struct CaptureStartDiagnostics {
    std::string last_start_error;
    std::vector<records::AdapterAttempt> adapter_attempts;
    std::vector<records::AdapterIdentity> adapter_identities;
    std::string retry_mode; // "strict" or "wide"
    std::int64_t at_utc_ms = 0;
    bool force_adapter_retry = false;
    bool simulate_default_device_failure = false;

    friend bool operator==(const CaptureStartDiagnostics&, const CaptureStartDiagnostics&) = default;
};

// The start-diagnostics cell. `generation` names the start attempt whose worker may write it: a worker
// left detached by an earlier start must not overwrite the facts of a newer one.
struct StartDiagnosticsCell {
    std::optional<CaptureStartDiagnostics> record;
    std::uint64_t generation = 0;
};
using SharedStartDiagnostics = std::shared_ptr<Guarded<StartDiagnosticsCell>>;

// A new record: the arguments, the switches read now and the current UTC time.
CaptureStartDiagnostics record_capture_start_failure(std::string message, std::vector<records::AdapterAttempt> attempts,
    std::vector<records::AdapterIdentity> identities, const EnvLookup& env, const platform::Clock& clock);

// Stores `record` when the cell still belongs to `generation` (skipped when poisoned).
void store_start_failure(Guarded<StartDiagnosticsCell>& cell, std::uint64_t generation, CaptureStartDiagnostics record);

// Stores a record without adapter lists only when the cell (of `generation`) holds none.
void record_start_failure_if_absent(Guarded<StartDiagnosticsCell>& cell, std::uint64_t generation, std::string message,
    const EnvLookup& env, const platform::Clock& clock);

} // namespace mz::window_capture
