#pragma once
// The hardware H.264 encoder (h264_vaapi through the encoder platform's asynchronous adapter) and its
// frame path: events from the adapter are folded into counters (never dropped), NeedInput permits are
// counted, and frames are converted into a pool of NV12 surfaces that are reused only after the encoder
// has let go of them.
#include "platform/encoder/encoder.hpp"
#include "window_capture/capture_encoder.hpp"
#include "window_capture/encoder_helpers.hpp"
#include "replay/replay_buffer.hpp"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace mz::window_capture {

inline constexpr std::int64_t kHardwareSampleDuration100ns = 166'666;
inline constexpr std::size_t kNv12SurfacePoolSize = 4;

// Encoder events as they arrive from the adapter's thread, folded so none is lost.
class EncoderEventInbox {
public:
    struct Taken {
        std::uint64_t need_input = 0;
        std::uint64_t have_output = 0;
        std::uint64_t drain_complete = 0;
        bool failure = false;
        bool disconnected = false;
    };
    void post(platform::encoder::EncoderEvent event);
    // Runs after every post, on the posting thread (the worker's wake); may be set while events flow.
    void set_on_post(std::function<void()> on_post);
    // Everything posted since the last take; a failure stays reported until the inbox is dropped.
    Taken take();
    void disconnect();
    // Waits until something is posted that has not been taken yet (tests).
    bool wait_for(std::chrono::milliseconds timeout);

private:
    std::mutex m_mutex;
    std::condition_variable m_posted;
    Taken m_pending; // guarded by m_mutex
    std::shared_ptr<const std::function<void()>> m_on_post; // guarded by m_mutex
    bool m_failed = false;
    bool m_disconnected = false;
};

class HardwareH264Encoder final : public CaptureEncoder {
public:
    ~HardwareH264Encoder() override;
    bool is_hardware() const override { return true; }
    // drain_hardware_output: NeedInput adds a permit, HaveOutput fetches and stores one access unit.
    std::expected<void, EncoderError> drain_output() override;
    bool can_take_frame() const override;
    void set_event_wake(std::function<void()> wake) override { m_inbox->set_on_post(std::move(wake)); }
    // submit_hardware_frame.
    std::expected<void, EncoderError> submit_frame(PacedFrame frame, std::uint64_t pending_frames) override;
    Guarded<ReplayStore>* replay_store() const override { return &m_store; }

    // Frame path on pixels already in memory (the entry above calls it after taking the surface).
    std::expected<void, EncoderError> submit_surface(const platform::capture::FrameSurface& surface, std::int64_t slot_100ns,
        const std::optional<FollowGeometry>& follow);
    std::uint64_t need_input_permits() const { return m_permits; }
    // Waits for the next encoder event (tests); the worker drains without waiting and is woken instead.
    bool wait_for_events_for_test(std::chrono::milliseconds timeout) { return m_inbox->wait_for(timeout); }

    // Builds the encoder around a transform that has begun streaming.
    static std::unique_ptr<HardwareH264Encoder> create(std::unique_ptr<platform::encoder::H264Transform> transform,
        std::uint32_t width, std::uint32_t height, SharedTelemetry telemetry, std::size_t input_slots);

private:
    HardwareH264Encoder() = default;
    struct PooledSurface {
        std::shared_ptr<platform::encoder::Nv12Surface> surface;
        std::optional<FollowGeometry> applied_follow; // border and rectangle this surface holds
    };
    PooledSurface* free_surface();
    std::expected<void, EncoderError> fetch_one_output();

    std::shared_ptr<EncoderEventInbox> m_inbox;
    std::unique_ptr<platform::encoder::AsyncH264Encoder> m_async;
    mutable Guarded<ReplayStore> m_store;
    std::vector<PooledSurface> m_pool;
    platform::encoder::Nv12RectScaler m_scaler;
    SharedTelemetry m_telemetry;
    std::uint64_t m_permits = 0;
    std::uint32_t m_width = 0;
    std::uint32_t m_height = 0;
};

// The hardware layer of selection: adapter lookup, enumeration, encoder path, candidate loop.
std::expected<std::unique_ptr<CaptureEncoder>, EncoderError> open_hardware_h264_encoder(const EncoderSelectArgs& args,
    const EncoderBackend& backend);

// select_h264_encoder with an injected backend (the plain overload uses the system's).
std::expected<std::unique_ptr<CaptureEncoder>, EncoderError> select_h264_encoder(const EncoderSelectArgs& args,
    const EncoderBackend& backend);

} // namespace mz::window_capture
