/*
 * Keeps the capture path's shared counters and its start-failure records. Each frame record is
 * validated, then checked for time order and counted, and then optionally queued as metadata;
 * encoder failures and resize events also update the telemetry. Start failures are built from the
 * environment switches and the clock, then stored only in a cell whose generation still matches.
 * Callers hold the telemetry mutex for the telemetry functions, while the start-diagnostics
 * functions take the cell's lock themselves.
 */
#include "window_capture/capture_telemetry.hpp"

#include "platform/clock/clock.hpp"

#include <cstdlib>

namespace mz::window_capture {

// Assigning a freshly built object zeroes every field without naming each one; only
// frame_queue_capacity carries over.
void CaptureTelemetry::reset()
{
    *this = CaptureTelemetry(frame_queue_capacity);
}

void record_encoder_failure(CaptureTelemetry& telemetry, records::EncoderFailureKind kind)
{
    telemetry.last_encoder_failure = kind;
    if (kind == records::EncoderFailureKind::Backpressure)
        ++telemetry.dropped_packets;
    else
        ++telemetry.encoder_errors;
}

void record_resize_event(CaptureTelemetry& telemetry, const records::ResizeEvent& event, std::int64_t frame_time_100ns)
{
    // Trimming down to 15 before the append keeps at most 16 entries, with the oldest dropped
    // first.
    while (telemetry.resize_events.size() >= 16)
        telemetry.resize_events.pop_front();
    telemetry.resize_events.emplace_back(frame_time_100ns, event);
}

std::expected<void, std::string> validate_captured_frame(const CapturedFrame& frame)
{
    if (frame.sequence == 0)
        return std::unexpected("frame sequence must be positive");
    if (frame.width == 0 || frame.height == 0)
        return std::unexpected("frame dimensions must be positive");
    if (frame.system_relative_time_100ns < 0)
        return std::unexpected("frame timestamp must be non-negative");
    // Both sides are 32-bit, so the product fits in 64 bits. The 2^62 bound keeps pixels * 4 below
    // 2^64 for the length check; for example, 2^31 x 2^31 is rejected.
    auto pixels = std::uint64_t(frame.width) * frame.height;
    if (pixels >= (std::uint64_t(1) << 62))
        return std::unexpected("frame dimensions overflow pixel size");
    // Empty pixels pass. Otherwise the payload must hold 4 bytes per pixel, so 1920x1080 needs
    // 8,294,400 bytes.
    if (!frame.pixels.empty() && frame.pixels.size() != pixels * 4)
        return std::unexpected("frame pixel payload has unexpected length");
    return {};
}

std::expected<void, std::string> account_captured_frame(CaptureTelemetry& telemetry, const CapturedFrame& frame)
{
    if (auto valid = validate_captured_frame(frame); !valid) {
        ++telemetry.invalid_frames;
        return valid;
    }
    auto time = frame.system_relative_time_100ns;
    // Equal timestamps pass, and only a strictly earlier one is rejected. A rejected frame leaves
    // last_srt_100ns unchanged.
    if (telemetry.last_srt_100ns && time < *telemetry.last_srt_100ns) {
        ++telemetry.invalid_frames;
        return std::unexpected("frame timestamps must be monotonic");
    }
    telemetry.last_srt_100ns = time;
    ++telemetry.captured_frames;
    if (!telemetry.first_srt_100ns)
        telemetry.first_srt_100ns = time;
    return {};
}

std::expected<void, std::string> queue_captured_frame(CaptureTelemetry& telemetry, CapturedFrame frame)
{
    // A frame that fails accounting is neither queued nor counted as a metadata drop.
    if (auto counted = account_captured_frame(telemetry, frame); !counted)
        return counted;
    // When the queue is full, the frame still counts as captured and the call still succeeds; only
    // the metadata copy is lost.
    if (telemetry.metadata_queue.size() < telemetry.frame_queue_capacity)
        telemetry.metadata_queue.push_back(std::move(frame));
    else
        ++telemetry.metadata_dropped_frames;
    return {};
}

EnvLookup process_environment()
{
    return [](const char* name) -> std::optional<std::string> {
        if (const char* value = std::getenv(name))
            return std::string(value);
        return std::nullopt;
    };
}

CaptureSwitches CaptureSwitches::read(const EnvLookup& env)
{
    // The match is exact: an unset variable, "Strict", or "1 " all read as false.
    auto is = [&](const char* name, std::string_view wanted) {
        auto value = env(name);
        return value && *value == wanted;
    };
    return CaptureSwitches {
        .strict = is("MIRELO_ZANDIT_WGC_RETRY_MODE", "strict"),
        .force_adapter_retry = is("MIRELO_ZANDIT_FORCE_ADAPTER_RETRY", "1"),
        .simulate_default_device_failure = is("MIRELO_ZANDIT_SIMULATE_DEFAULT_DEVICE_FAILURE", "1"),
    };
}

CaptureStartDiagnostics record_capture_start_failure(std::string message, std::vector<records::AdapterAttempt> attempts,
    std::vector<records::AdapterIdentity> identities, const EnvLookup& env, const platform::Clock& clock)
{
    auto switches = CaptureSwitches::read(env);
    return CaptureStartDiagnostics {
        .last_start_error = std::move(message),
        .adapter_attempts = std::move(attempts),
        .adapter_identities = std::move(identities),
        .retry_mode = std::string(switches.retry_mode()),
        .at_utc_ms = clock.utc_now_ms(),
        .force_adapter_retry = switches.force_adapter_retry,
        .simulate_default_device_failure = switches.simulate_default_device_failure,
    };
}

void store_start_failure(Guarded<StartDiagnosticsCell>& cell, std::uint64_t generation, CaptureStartDiagnostics record)
{
    (void)cell.with_locked([&](StartDiagnosticsCell& c) {
        // A record from an older start attempt is discarded without notice.
        if (c.generation == generation)
            c.record = std::move(record);
    });
}

void record_start_failure_if_absent(Guarded<StartDiagnosticsCell>& cell, std::uint64_t generation, std::string message,
    const EnvLookup& env, const platform::Clock& clock)
{
    // Built outside the lock: it reads the environment and the clock.
    auto record = record_capture_start_failure(std::move(message), {}, {}, env, clock);
    (void)cell.with_locked([&](StartDiagnosticsCell& c) {
        // A record already stored, possibly with adapter lists from store_start_failure, is never
        // replaced by this one.
        if (c.generation == generation && !c.record)
            c.record = std::move(record);
    });
}

} // namespace mz::window_capture
