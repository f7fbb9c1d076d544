#pragma once
// A scripted encoder for the capture worker: records what it is given and fails on request.
#include "window_capture/capture_encoder.hpp"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

namespace mz::window_capture::testing {

struct SubmittedFrame {
    std::int64_t slot_100ns = 0;
    std::uint64_t sequence = 0;
    std::optional<FollowGeometry> follow;
    std::uint64_t pending_before = 0;
    bool had_pixels = false;
};

// Shared between the test and the encoder the worker owns.
struct FakeEncoderScript {
    bool hardware = true;
    std::atomic<bool> can_take { true };
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<SubmittedFrame> submitted; // guarded by mutex
    std::optional<EncoderError> next_submit_error; // guarded by mutex
    std::optional<EncoderError> drain_error; // guarded by mutex; every drain fails while set
    int drains = 0; // guarded by mutex
    std::function<void()> before_submit; // set before the worker starts; runs unlocked
    std::function<void()> event_wake; // guarded by mutex; what the worker gave the encoder

    // An encoder event as the hardware adapter delivers one: it may grant the input permit, then wakes
    // the worker.
    void post_event(bool permit)
    {
        if (permit)
            can_take = true;
        std::function<void()> wake;
        {
            std::lock_guard lock(mutex);
            wake = event_wake;
        }
        if (wake)
            wake();
    }

    // Waits until `count` frames were submitted.
    bool wait_for_submitted(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5))
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, timeout, [&] { return submitted.size() >= count; });
    }
    bool wait_for_drains(int count, std::chrono::milliseconds timeout = std::chrono::seconds(5))
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, timeout, [&] { return drains >= count; });
    }
};

class FakeEncoder final : public CaptureEncoder {
public:
    FakeEncoder(std::shared_ptr<FakeEncoderScript> script, SharedTelemetry telemetry)
        : m_script(std::move(script))
        , m_telemetry(std::move(telemetry))
    {
    }
    bool is_hardware() const override { return m_script->hardware; }
    std::expected<void, EncoderError> drain_output() override
    {
        std::lock_guard lock(m_script->mutex);
        ++m_script->drains;
        m_script->changed.notify_all();
        if (m_script->drain_error)
            return std::unexpected(*m_script->drain_error);
        return {};
    }
    bool can_take_frame() const override { return m_script->can_take.load(); }
    void set_event_wake(std::function<void()> wake) override
    {
        std::lock_guard lock(m_script->mutex);
        m_script->event_wake = std::move(wake);
    }
    std::expected<void, EncoderError> submit_frame(PacedFrame frame, std::uint64_t pending_frames) override
    {
        if (m_script->before_submit)
            m_script->before_submit();
        bool had_pixels = frame.capture_frame && frame.capture_frame->surface().has_value();
        std::lock_guard lock(m_script->mutex);
        if (auto error = std::exchange(m_script->next_submit_error, std::nullopt))
            return std::unexpected(*error);
        m_script->submitted.push_back({ frame.slot_100ns, frame.frame.sequence, frame.follow, pending_frames, had_pixels });
        (void)m_telemetry->with_locked([](CaptureTelemetry& t) { ++t.submitted_packets; });
        m_script->changed.notify_all();
        return {};
    }
    Guarded<ReplayStore>* replay_store() const override { return nullptr; }

private:
    std::shared_ptr<FakeEncoderScript> m_script;
    SharedTelemetry m_telemetry;
};

} // namespace mz::window_capture::testing
