// The connection thread's side of the hand-off: window mapping, queueing and the in-flight count.
#include "window_capture/export_handoff.hpp"

#include "window_capture/window_capture.hpp"

#include <limits>

namespace mz::window_capture {

namespace {

using i128 = __int128;

// Windows longer than 300,000 ms are refused before any clock mapping is attempted.
constexpr std::int64_t kMaxWindowMs = 300'000;
// Only an anchor whose clock_source matches this exact text is mapped; any other source is refused
// rather than converted.
constexpr std::string_view kMappableClockSource = "utc_epoch_ms+qpc+wgc_system_relative_time";

// Guards each narrowing from 128 to 64 bits, so a mapped PTS that would not fit is reported as an
// overflow instead of wrapping.
bool fits_int64(i128 value)
{
    return value >= std::numeric_limits<std::int64_t>::min() && value <= std::numeric_limits<std::int64_t>::max();
}

} // namespace

// Converts an epoch-ms window to 100 ns PTS through the clock anchor. For example, utc_epoch_ms
// 1000 with monotonic_elapsed_ns 5,000,000,000 gives anchor_pts 50,000,000; a window from 1500 to
// 1600 then maps to 55,000,000 through 56,000,000.
std::expected<ExportPtsWindow, std::string> map_export_window(const WindowCaptureState& state, std::int64_t start_epoch_ms,
    std::int64_t end_epoch_ms)
{
    auto fail = [](const char* text) { return std::unexpected(std::string(text)); };
    if (!(start_epoch_ms < end_epoch_ms))
        return fail("capture window is invalid");
    // Taken in 128 bits, so even extreme int64 inputs cannot overflow the subtraction.
    const i128 length_ms = i128(end_epoch_ms) - i128(start_epoch_ms);
    if (length_ms > kMaxWindowMs)
        return fail("capture window exceeds replay retention");
    if (!state.clock_anchor)
        return fail("capture clock is unavailable");
    const auto& anchor = *state.clock_anchor;
    if (anchor.clock_source != kMappableClockSource)
        return fail("capture clock source is unsupported");

    // An empty result from with_locked means the telemetry could not be read; an empty inner value
    // means no frame has arrived yet. Each case gets its own message.
    auto first_frame = state.telemetry->with_locked([](const CaptureTelemetry& t) { return t.first_srt_100ns; });
    if (!first_frame)
        return fail("window capture queue is unavailable");
    if (!*first_frame)
        return fail("capture source PTS anchor is unavailable");
    const std::int64_t first_srt = **first_frame;

    // An unsigned 128-bit count divided by 100 always fits the signed 128-bit range.
    const i128 anchor_pts = i128(anchor.monotonic_elapsed_ns / 100);
    // Multiplying by 10,000 turns milliseconds into 100 ns units.
    const i128 start_pts = anchor_pts + (i128(start_epoch_ms) - i128(anchor.utc_epoch_ms)) * 10'000;
    const i128 end_pts = start_pts + length_ms * 10'000;
    if (!fits_int64(start_pts))
        return fail("capture start mapping overflow");
    if (!fits_int64(end_pts))
        return fail("capture end mapping overflow");
    if (end_pts <= start_pts || first_srt < 0)
        return fail("capture source PTS anchor is invalid");
    // A window that starts before the first captured frame's source time is refused.
    if (i128(first_srt) > start_pts)
        return fail("capture window precedes the first source PTS");
    return ExportPtsWindow { std::int64_t(start_pts), std::int64_t(end_pts) };
}

// The send does not block. A full queue reports ExportBusy; any other send failure reports
// CaptureUnavailable.
std::expected<ExportReplyReceiver, ReplayExportError> queue_replay_export(WindowCaptureState& state, std::int64_t start_pts_100ns,
    std::int64_t end_pts_100ns, std::filesystem::path output_path, std::shared_ptr<ClipCompanion> companion)
{
    using K = ReplayExportErrorKind;
    if (!state.worker)
        return std::unexpected(ReplayExportError { "hardware window capture is not running", K::CaptureUnavailable });
    auto [reply, receiver] = make_export_reply_channel();
    auto command = std::make_shared<ExportCommand>(ExportCommand {
        .reply = std::move(reply),
        .output_path = std::move(output_path),
        .start_pts_100ns = start_pts_100ns,
        .end_pts_100ns = end_pts_100ns,
        .companion = std::move(companion),
    });
    // A refused command is released here with its reply sender; the receiver goes with it.
    auto offered = state.worker->export_sender.try_send(std::move(command));
    if (offered)
        return std::move(receiver); // the worker's export intake waits on this channel
    if (offered.error() == SendError::Full)
        return std::unexpected(ReplayExportError { "hardware replay export queue is busy", K::ExportBusy });
    return std::unexpected(ReplayExportError { "hardware window capture worker is unavailable", K::CaptureUnavailable });
}

void mark_export_in_flight(WindowCaptureState& state)
{
    (void)state.export_in_flight->with_locked([](std::uint64_t& count) {
        // The increment saturates at the maximum instead of wrapping to zero; if the lock is not
        // taken, the count is left unchanged.
        if (count != std::numeric_limits<std::uint64_t>::max())
            ++count;
    });
}

void clear_export_in_flight(WindowCaptureState& state)
{
    (void)state.export_in_flight->with_locked([](std::uint64_t& count) {
        // The decrement stops at zero, so an unmatched clear cannot wrap the count to the maximum.
        if (count != 0)
            --count;
    });
}

} // namespace mz::window_capture
