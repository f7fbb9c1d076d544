#pragma once
// A scripted capture platform: per-step outcomes for the default device, each enumerated adapter and each
// session, and sessions whose frames the test emits (on the calling thread, which plays the capture
// source's thread). Frame pixels come from a small buffer pool like the real source's.
#include "platform/capture/capture.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace mz::fakes {

namespace cap = platform::capture;

// One adapter's script. The session outcome applies to sessions opened on its device.
struct FakeAdapterSpec {
    std::expected<cap::AdapterDescription, cap::CaptureError> description;
    std::optional<cap::CaptureError> cast_error;
    std::optional<cap::DeviceError> device_error;
    std::optional<cap::CaptureSessionError> session_error;
};

// A hardware adapter description with the given name and LUID low part.
cap::AdapterDescription fake_hardware_adapter(std::string name, std::uint32_t luid_low, std::uint64_t memory = 1u << 30);
// A failed session step with a platform code.
cap::CaptureSessionError fake_step_failure(std::string_view step, std::uint32_t code, std::string text = "fake failure");

class FakeCaptureDevice final : public cap::CaptureDevice {
public:
    FakeCaptureDevice(cap::AdapterDescription adapter, std::optional<cap::CaptureSessionError> session_error)
        : m_adapter(std::move(adapter))
        , m_session_error(std::move(session_error))
    {
    }
    std::expected<cap::AdapterDescription, cap::CaptureError> adapter() const override { return m_adapter; }
    const std::optional<cap::CaptureSessionError>& session_error() const { return m_session_error; }
    const std::string& name() const { return m_adapter.description; }

private:
    cap::AdapterDescription m_adapter;
    std::optional<cap::CaptureSessionError> m_session_error;
};

class FakeCaptureSession;

class FakeCapturePlatform final : public cap::CapturePlatform {
public:
    // Script (set before the worker runs).
    std::expected<bool, cap::CaptureError> supported = true;
    std::optional<cap::DeviceError> default_device_error;
    std::optional<cap::CaptureSessionError> default_session_error;
    cap::AdapterDescription default_adapter = { .description = "Fake Software Renderer", .software = true };
    std::optional<cap::CaptureError> enumerate_error;
    std::vector<FakeAdapterSpec> adapters;
    cap::FrameSize item_size { 1920, 1080 };
    std::optional<cap::CaptureError> register_error;
    std::optional<cap::CaptureError> start_error;
    std::size_t buffer_pool_size = 4;
    // Runs inside open_capture_session before it answers (e.g. to hold a worker in set-up).
    std::function<void()> on_open_session;

    std::expected<bool, cap::CaptureError> is_supported() override { return supported; }
    std::expected<std::shared_ptr<cap::CaptureDevice>, cap::DeviceError> create_default_device() override;
    std::expected<std::vector<std::unique_ptr<cap::Adapter>>, cap::CaptureError> enumerate_adapters() override;
    std::expected<std::unique_ptr<cap::CaptureSession>, cap::CaptureSessionError>
    open_capture_session(const std::shared_ptr<cap::CaptureDevice>& device, cap::WindowHandle window) override;

    // Observations.
    int default_devices_created() const { return m_default_devices.load(); }
    // Names of the devices sessions were opened on, in order.
    std::vector<std::string> session_devices() const;
    // Every session that opened successfully, oldest first.
    std::vector<std::shared_ptr<FakeCaptureSession>> opened_sessions() const;
    // The newest session that opened successfully; waits up to `timeout` for it to have started.
    std::shared_ptr<FakeCaptureSession> wait_for_started_session(std::chrono::milliseconds timeout = std::chrono::seconds(5));

private:
    friend class FakeCaptureSession;
    std::atomic<int> m_default_devices { 0 };
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_session_devices;
    std::shared_ptr<FakeCaptureSession> m_last_session;
    std::vector<std::shared_ptr<FakeCaptureSession>> m_opened;
};

class FakeCaptureSession final : public cap::CaptureSession, public std::enable_shared_from_this<FakeCaptureSession> {
public:
    FakeCaptureSession(FakeCapturePlatform& platform, cap::FrameSize size, std::size_t pool_size);

    cap::FrameSize item_size() const override { return m_size; }
    std::expected<std::uint64_t, cap::CaptureError> register_frame_handler(cap::FrameArrivedHandler handler) override;
    void unregister_frame_handler(std::uint64_t token) override;
    std::expected<void, cap::CaptureError> start_capture() override;
    void close() override;
    void close_pool() override;

    // Raises FrameArrived for one frame of `size` at `time_100ns`, on the calling thread. Answers what the
    // handler answered; success without a call when the session is closed or has no handler.
    std::expected<void, cap::CaptureError> emit(std::int64_t time_100ns, cap::FrameSize size);
    std::expected<void, cap::CaptureError> emit(std::int64_t time_100ns) { return emit(time_100ns, m_size); }

    // The time the handler asked to be offered the content again at, for the last emitted frame.
    std::optional<std::int64_t> last_offer() const;
    // The next make_agile fails this way (once).
    void fail_next_agile(cap::AgileError error);
    bool started() const;
    bool closed() const;
    std::size_t buffers_in_use() const;
    std::size_t frames_released() const { return m_released.load(); }

    // Pool bookkeeping used by the fake frames.
    bool take_buffer();
    void return_buffer();
    std::optional<cap::AgileError> take_agile_failure();
    void note_release() { ++m_released; }

private:
    FakeCapturePlatform& m_platform;
    cap::FrameSize m_size;
    std::size_t m_pool_size;
    mutable std::mutex m_mutex; // guards the fields below
    std::mutex m_emit_mutex; // held while the handler runs; close() waits on it
    cap::FrameArrivedHandler m_handler;
    bool m_started = false;
    bool m_closed = false;
    std::size_t m_buffers_in_use = 0;
    std::optional<cap::AgileError> m_agile_failure;
    std::optional<std::int64_t> m_last_offer;
    std::atomic<std::size_t> m_released { 0 };
};

} // namespace mz::fakes
