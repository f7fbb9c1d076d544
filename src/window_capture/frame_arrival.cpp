#include "window_capture/frame_arrival.hpp"

#include "lib/native_log.hpp"
#include "window_capture/recording_writer.hpp"
#include "window_capture/software_pacing.hpp"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <string>

namespace mz::window_capture {

namespace cap = platform::capture;
using records::EncoderFailureKind;

std::optional<std::int64_t> take_pacing_slot(std::atomic<std::int64_t>& last_slot, std::int64_t time_100ns)
{
    auto last = last_slot.load();
    for (;;) {
        std::int64_t slot;
        if (last < 0) {
            slot = time_100ns;
        } else {
            // Both values are non-negative, so the difference cannot overflow.
            if (time_100ns < last || time_100ns - last < FRAME_INTERVAL_100NS)
                return std::nullopt;
            slot = time_100ns - (time_100ns - last) % FRAME_INTERVAL_100NS;
        }
        if (last_slot.compare_exchange_weak(last, slot))
            return slot;
        // Another frame moved the slot: judge this one against the winner's.
    }
}

std::int64_t frame_utc_ms(const records::CaptureClockAnchor& anchor, std::int64_t time_100ns)
{
    auto anchor_100ns = anchor.monotonic_elapsed_ns / 100;
    if (anchor_100ns > records::u128(std::numeric_limits<std::int64_t>::max()))
        return 0;
    std::int64_t diff;
    if (__builtin_sub_overflow(time_100ns, std::int64_t(anchor_100ns), &diff))
        return 0;
    std::int64_t quotient = diff / 10'000;
    if (diff % 10'000 != 0 && diff < 0)
        --quotient; // toward minus infinity
    std::int64_t utc;
    if (__builtin_add_overflow(anchor.utc_epoch_ms, quotient, &utc))
        return 0;
    return utc;
}

FrameArrivedHandler::FrameArrivedHandler(FrameArrivedConfig config)
    : m_config(std::move(config))
{
}

void FrameArrivedHandler::with_telemetry(auto&& update)
{
    // A poisoned telemetry skips the update; the frame path goes on.
    (void)m_config.telemetry->with_locked(update);
}

void FrameArrivedHandler::halt(EncoderFailureKind kind)
{
    m_config.shared->encoding_halted.store(true);
    with_telemetry([&](CaptureTelemetry& t) { record_encoder_failure(t, kind); });
}

std::expected<void, cap::CaptureError> FrameArrivedHandler::on_frame_arrived(cap::FramePool& pool)
{
    if (m_config.stop_flag->load())
        return {};
    auto taken = pool.try_get_next_frame();
    if (!taken)
        return std::unexpected(taken.error());
    cap::CaptureFramePtr capture_frame = std::move(*taken);
    if (!capture_frame)
        return {};
    auto size = capture_frame->content_size();
    auto time = capture_frame->system_relative_time_100ns();
    if (size.width < 1 || size.height < 1)
        return {};

    auto& shared = *m_config.shared;
    auto sequence = shared.frame_sequence.fetch_add(1) + 1;
    CapturedFrame frame {
        .clock_anchor = m_config.clock_anchor,
        .sequence = sequence,
        .system_relative_time_100ns = time,
        .pixels = {},
        .width = size.width,
        .height = size.height,
    };

    std::uint64_t submitted_packets = 0;
    {
        auto telemetry = m_config.telemetry->lock();
        if (!telemetry)
            return std::unexpected(cap::CaptureError { cap::kCodeFail, "window capture telemetry is unavailable" });
        auto counted = m_config.frame_sender || m_config.recording_sender ? account_captured_frame(**telemetry, frame)
                                                                          : queue_captured_frame(**telemetry, frame);
        if (!counted)
            return std::unexpected(cap::CaptureError { cap::kCodeFail, counted.error() });
        submitted_packets = (*telemetry)->submitted_packets;
    }

    if (shared.encoding_halted.load())
        return {};
    auto slot = take_pacing_slot(shared.last_paced_slot, time);
    if (!slot) {
        // Drawn between two grid slots: with thinning the copy waits, so ask for the content again.
        if (m_config.software_thinning && m_config.frame_sender)
            pool.offer_again_at(shared.last_paced_slot.load() + FRAME_INTERVAL_100NS);
        return {};
    }
    auto utc_ms = frame_utc_ms(m_config.clock_anchor, time);

    std::optional<FollowGeometry> follow;
    {
        std::lock_guard lock(m_resize_mutex);
        bool was_following = m_resize.following;
        auto decided = decide_resize_follow(m_resize,
            ResizeFollowInput {
                .encode_width = m_config.encode_width,
                .encode_height = m_config.encode_height,
                .frame_width = size.width,
                .frame_height = size.height,
                .frame_time_100ns = time,
                .frame_utc_ms = utc_ms,
                .size_differs = size.width != m_config.session_width || size.height != m_config.session_height,
                .followable = m_config.followable,
                .encoder_has_output = submitted_packets > 0,
            });
        auto session = std::to_string(m_config.session_width) + "x" + std::to_string(m_config.session_height);
        auto content = std::to_string(size.width) + "x" + std::to_string(size.height);
        if (std::holds_alternative<decision::BackToSessionSize>(decided)) {
            if (was_following) {
                log_line("[capture-resize] following ended: frame back to session size sequence=" + std::to_string(sequence));
                with_telemetry([](CaptureTelemetry& t) { t.resize_following = false; });
            }
        } else if (auto* followed = std::get_if<decision::Follow>(&decided)) {
            const auto& g = followed->geometry;
            char scale[64];
            std::snprintf(scale, sizeof scale, "%.3f", followed->scale);
            log_line("[capture-resize] following: session=" + session + " frame=" + content
                + " dst=" + std::to_string(g.dst_width) + "x" + std::to_string(g.dst_height) + "+" + std::to_string(g.dst_x)
                + ",+" + std::to_string(g.dst_y) + " scale=" + scale + " sequence=" + std::to_string(sequence));
            with_telemetry([&](CaptureTelemetry& t) {
                record_resize_event(t, followed->event, time);
                t.resize_following = true;
            });
            follow = g;
        } else if (auto* kept = std::get_if<decision::KeepFollowing>(&decided)) {
            follow = kept->geometry;
        } else {
            auto& denied = std::get<decision::Denied>(decided);
            log_line("[capture-resize] recording terminated: session=" + session + " frame=" + content
                + " sequence=" + std::to_string(sequence) + " denial=" + std::string(denial_text(denied.reason)));
            shared.encoding_halted.store(true);
            with_telemetry([&](CaptureTelemetry& t) {
                record_resize_event(t, denied.event, time);
                record_encoder_failure(t, EncoderFailureKind::CaptureResizedUnsupported);
            });
            return {};
        }
    }

    if (m_config.recording_sender && !m_config.frame_sender) {
        hand_to_recording(frame, *capture_frame);
        return {};
    }
    if (!m_config.frame_sender)
        return {};
    if (!m_config.software_thinning) {
        hand_off(PacedFrame { std::move(frame), std::move(capture_frame), *slot, follow });
        return {};
    }
    // One decision at a time, so two overlapping events cannot both take the encoder's next turn.
    std::lock_guard lock(m_thinning_mutex);
    const bool handed = software_thinning_accepts(*slot)
        && hand_off(PacedFrame { std::move(frame), std::move(capture_frame), *slot, follow });
    if (handed)
        m_last_handed_slot = *slot;
    // Passed over or taken, the encoder wants the window again at its next turn: the source offers its
    // newest content then, also when nothing new was drawn (a game starved of the processor, or one
    // standing still), so the replay has no hole where the picture merely did not change. After a
    // hand-off the worker is expected to take that frame at once; if it has not, the offer is passed
    // over and asked again with the backlog.
    if (m_last_handed_slot) {
        const auto pending = shared.pending_frame_count.load();
        pool.offer_again_at(next_encoder_turn(handed ? std::max<std::uint64_t>(pending, 1) : pending + 1));
    }
    return {};
}

std::int64_t FrameArrivedHandler::next_encoder_turn(std::uint64_t waiting) const
{
    // The first grid slot the encoder would take with `waiting` frames before it, the next one included.
    const auto distance = software_pacing_distance(waiting);
    const auto intervals = distance / FRAME_INTERVAL_100NS + (distance % FRAME_INTERVAL_100NS != 0);
    return *m_last_handed_slot + intervals * FRAME_INTERVAL_100NS;
}

bool FrameArrivedHandler::software_thinning_accepts(std::int64_t slot)
{
    // Counted as the worker will count it when it takes this frame: the frames queued before it, and itself.
    return software_pacing_accepts(m_last_handed_slot, slot, m_config.shared->pending_frame_count.load() + 1);
}

void FrameArrivedHandler::hand_to_recording(const CapturedFrame& frame, cap::CaptureFrame& capture_frame)
{
    auto readback = read_back_recording_frame(frame, capture_frame, m_config.encode_width, m_config.encode_height);
    if (!readback) {
        m_config.shared->encoding_halted.store(true);
        with_telemetry([](CaptureTelemetry& t) { ++t.encoder_errors; });
        return;
    }
    if (!readback->queued)
        with_telemetry([](CaptureTelemetry& t) { ++t.writer_dropped_frames; });
    if (!readback->finished)
        return;
    auto sent = m_config.recording_sender->try_send(std::move(*readback->finished));
    if (sent)
        return;
    if (sent.error() == SendError::Full) {
        with_telemetry([](CaptureTelemetry& t) { ++t.writer_dropped_frames; });
        return;
    }
    m_config.shared->encoding_halted.store(true);
    with_telemetry([](CaptureTelemetry& t) { ++t.encoder_errors; });
}

bool FrameArrivedHandler::hand_off(PacedFrame paced)
{
    auto& shared = *m_config.shared;
    if (auto agile = paced.capture_frame->make_agile(); !agile) {
        if (agile.error().kind == cap::AgileError::Kind::NoFreeBuffer) {
            // Every pool buffer is still queued for the worker: the same back-pressure as a full channel.
            with_telemetry([](CaptureTelemetry& t) { record_encoder_failure(t, EncoderFailureKind::Backpressure); });
            return false;
        }
        halt(EncoderFailureKind::GpuConversionFailure);
        return false;
    }
    // Counted before the send, so the worker's decrement can never run ahead of it.
    shared.pending_frame_count.fetch_add(1);
    auto sent = m_config.frame_sender->try_send(std::move(paced));
    if (sent)
        return true;
    shared.pending_frame_count.fetch_sub(1);
    if (sent.error() == SendError::Full)
        with_telemetry([](CaptureTelemetry& t) { record_encoder_failure(t, EncoderFailureKind::Backpressure); });
    else
        halt(EncoderFailureKind::EncoderRuntimeFailure);
    return false;
}

cap::FrameArrivedHandler as_frame_callback(std::shared_ptr<FrameArrivedHandler> handler)
{
    return [handler = std::move(handler)](cap::FramePool& pool) { return handler->on_frame_arrived(pool); };
}

} // namespace mz::window_capture
