#pragma once
// Frame arrival and pacing: the handler the capture worker registers with its capture session. It runs
// on the capture source's thread, numbers and counts each frame, paces the stream onto a 60 fps grid of
// the capture clock, asks resize following about off-size frames and hands the frame to the worker
// through the frame channel without ever waiting.
#include "lib/channel.hpp"
#include "platform/capture/capture.hpp"
#include "records/clock_anchor.hpp"
#include "window_capture/capture_frame.hpp"
#include "window_capture/capture_telemetry.hpp"
#include "window_capture/resize_follow.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

namespace mz::window_capture {

// One sixtieth of a second in 100-ns units.
inline constexpr std::int64_t FRAME_INTERVAL_100NS = 166'666;

// Per-session values shared by the worker and the handler (atomics; no lock).
struct SessionShared {
    std::atomic<bool> encoding_halted { false };
    std::atomic<std::uint64_t> pending_frame_count { 0 }; // frames sent and not yet taken by the worker
    std::atomic<std::int64_t> last_paced_slot { -1 };
    std::atomic<std::uint64_t> frame_sequence { 0 };
};

// The grid slot for a frame at `time_100ns`, or nullopt when it is too early. The first frame of a
// session starts the grid; later slots stay on it. Advances `last_slot` by compare-and-swap only, so two
// racing frames cannot both take one interval.
std::optional<std::int64_t> take_pacing_slot(std::atomic<std::int64_t>& last_slot, std::int64_t time_100ns);

// The frame's UTC time in Unix milliseconds through the anchor; 0 when it cannot be computed.
std::int64_t frame_utc_ms(const records::CaptureClockAnchor& anchor, std::int64_t time_100ns);

struct FrameArrivedConfig {
    // A recording session's channel to the recording writer (frames with pixels, at most 8 queued);
    // absent in every replay-encoder session.
    std::optional<Sender<CapturedFrame>> recording_sender;
    std::optional<Sender<PacedFrame>> frame_sender; // absent: frames are only kept as metadata
    records::CaptureClockAnchor clock_anchor;
    std::shared_ptr<std::atomic<bool>> stop_flag;
    SharedTelemetry telemetry;
    std::shared_ptr<SessionShared> shared;
    std::uint32_t session_width = 0;
    std::uint32_t session_height = 0;
    std::uint32_t encode_width = 0;
    std::uint32_t encode_height = 0;
    bool followable = false;
    // The software encoder's thinning, decided here before the copy: a frame the encoder would skip
    // then costs neither the X server nor us a full-frame transfer. The hardware path paces only on
    // the 60 fps grid.
    bool software_thinning = false;
};

class FrameArrivedHandler {
public:
    explicit FrameArrivedHandler(FrameArrivedConfig config);

    // The FrameArrived event body. Errors go back to the source, which only logs them.
    std::expected<void, platform::capture::CaptureError> on_frame_arrived(platform::capture::FramePool& pool);

    // Drops the handler's end of the recording channel, so the writer sees it close. Only once the
    // session is closed (the handler never runs again).
    void release_recording_sender() { m_config.recording_sender.reset(); }

private:
    // The recording path: reads the frame back and offers it to the writer without waiting.
    void hand_to_recording(const CapturedFrame& frame, platform::capture::CaptureFrame& capture_frame);
    // True when the frame went into the channel.
    bool hand_off(PacedFrame paced);
    void halt(records::EncoderFailureKind kind);
    void with_telemetry(auto&& update);

    // The software thinning for a frame at `slot`; true when it is to be copied and handed off.
    bool software_thinning_accepts(std::int64_t slot);
    // The time of the software encoder's next turn on the grid. Needs a handed slot.
    std::int64_t next_encoder_turn(std::uint64_t waiting) const;

    FrameArrivedConfig m_config;
    std::mutex m_thinning_mutex;
    std::optional<std::int64_t> m_last_handed_slot; // guarded by m_thinning_mutex
    std::mutex m_resize_mutex; // overlapping events must see one consistent follow state
    ResizeFollowState m_resize; // guarded by m_resize_mutex
};

// Wraps a shared handler as the session's callback.
platform::capture::FrameArrivedHandler as_frame_callback(std::shared_ptr<FrameArrivedHandler> handler);

} // namespace mz::window_capture
