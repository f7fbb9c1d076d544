/*
 * Implements the scripted capture platform. Each step of the default device, each enumerated
 * adapter and each opened session fails or succeeds as the test scripted it. open_capture_session
 * records the device name and builds a shared FakeCaptureSession, which it returns wrapped in a
 * SessionHandle: the worker owns the handle and the test keeps the shared session. A test drives
 * frames through emit, which puts one FakeFrame in a OneFramePool and calls the registered handler
 * on the calling thread. Session fields sit behind m_mutex, and m_emit_mutex is held across each
 * handler call.
 */
#include "fakes/capture_fake.hpp"

#include <utility>

namespace mz::fakes {

namespace {

// Turns one FakeAdapterSpec into an adapter; each method answers that spec's scripted error when
// one is set.
class FakeAdapter final : public cap::Adapter {
public:
    explicit FakeAdapter(FakeAdapterSpec spec)
        : m_spec(std::move(spec))
    {
    }
    // Answers the scripted expected as it stands, so a spec can make the description step itself
    // fail.
    std::expected<cap::AdapterDescription, cap::CaptureError> description() override { return m_spec.description; }
    std::expected<void, cap::CaptureError> cast() override
    {
        if (m_spec.cast_error)
            return std::unexpected(*m_spec.cast_error);
        return {};
    }
    std::expected<std::shared_ptr<cap::CaptureDevice>, cap::DeviceError> create_device() override
    {
        if (m_spec.device_error)
            return std::unexpected(*m_spec.device_error);
        // The device carries the spec's session error, which open_capture_session answers for any
        // session opened on it.
        return std::make_shared<FakeCaptureDevice>(*m_spec.description, m_spec.session_error);
    }

private:
    FakeAdapterSpec m_spec;
};

// Holds a shared reference to its session, so the pool bookkeeping stays reachable after the
// worker drops its handle.
class FakeFrame final : public cap::CaptureFrame {
public:
    FakeFrame(std::shared_ptr<FakeCaptureSession> session, cap::FrameSize size, std::int64_t time)
        : m_session(std::move(session))
        , m_size(size)
        , m_time(time)
    {
    }
    // Gives back a pool buffer only if make_agile took one, but counts a release every time, so
    // frames_released also counts frames that were never made agile.
    ~FakeFrame() override
    {
        if (m_has_buffer)
            m_session->return_buffer();
        m_session->note_release();
    }
    cap::FrameSize content_size() const override { return m_size; }
    std::int64_t system_relative_time_100ns() const override { return m_time; }
    // A one-shot scripted failure wins first, then a free pool buffer is required. On success the
    // pixels are 4 bytes per pixel set to 0x80; for example, 1920x1080 gives 8,294,400 bytes.
    std::expected<void, cap::AgileError> make_agile() override
    {
        if (auto failure = m_session->take_agile_failure())
            return std::unexpected(*failure);
        if (!m_session->take_buffer())
            return std::unexpected(cap::AgileError { cap::AgileError::Kind::NoFreeBuffer, {} });
        m_has_buffer = true;
        // Casting to size_t first makes width * height * 4 multiply in size_t.
        m_pixels.assign(std::size_t(m_size.width) * m_size.height * 4, 0x80);
        return {};
    }
    std::expected<cap::FrameSurface, cap::CaptureError> surface() const override
    {
        if (!m_has_buffer)
            return std::unexpected(cap::CaptureError { cap::kCodeFail, "frame is not agile" });
        // Only valid after a successful make_agile; the pitch is width * 4 bytes, e.g. 7680 for a
        // width of 1920.
        return cap::FrameSurface { m_pixels.data(), m_size.width * 4, m_size.width, m_size.height };
    }

private:
    std::shared_ptr<FakeCaptureSession> m_session;
    cap::FrameSize m_size;
    std::int64_t m_time;
    bool m_has_buffer = false;
    std::vector<std::uint8_t> m_pixels;
};

// Holds exactly one frame: the first try_get_next_frame moves it out and later calls answer an
// empty pointer. It also keeps the time passed to offer_again_at so emit can report it.
class OneFramePool final : public cap::FramePool {
public:
    explicit OneFramePool(cap::CaptureFramePtr frame)
        : m_frame(std::move(frame))
    {
    }
    std::expected<cap::CaptureFramePtr, cap::CaptureError> try_get_next_frame() override { return std::move(m_frame); }
    // Only the last requested time is kept.
    void offer_again_at(std::int64_t time_100ns) override { m_offer = time_100ns; }
    std::optional<std::int64_t> offer() const { return m_offer; }

private:
    cap::CaptureFramePtr m_frame;
    std::optional<std::int64_t> m_offer;
};

// The worker owns its session uniquely; the test keeps the shared fake behind it.
class SessionHandle final : public cap::CaptureSession {
public:
    explicit SessionHandle(std::shared_ptr<FakeCaptureSession> session)
        : m_session(std::move(session))
    {
    }
    // Dropping the handle closes the shared session, so the test sees closed() once the worker
    // releases it, even without an explicit close.
    ~SessionHandle() override { m_session->close(); }
    cap::FrameSize item_size() const override { return m_session->item_size(); }
    std::expected<std::uint64_t, cap::CaptureError> register_frame_handler(cap::FrameArrivedHandler handler) override
    {
        return m_session->register_frame_handler(std::move(handler));
    }
    void unregister_frame_handler(std::uint64_t token) override { m_session->unregister_frame_handler(token); }
    std::expected<void, cap::CaptureError> start_capture() override { return m_session->start_capture(); }
    void close() override { m_session->close(); }
    void close_pool() override { m_session->close_pool(); }

private:
    std::shared_ptr<FakeCaptureSession> m_session;
};

} // namespace

// The LUID high part is always 0 and the adapter is always marked hardware.
cap::AdapterDescription fake_hardware_adapter(std::string name, std::uint32_t luid_low, std::uint64_t memory)
{
    return cap::AdapterDescription {
        .description = std::move(name),
        .luid = { luid_low, 0 },
        .vendor_id = 0x8086,
        .device_id = 0x1234,
        .dedicated_video_memory = memory,
        .software = false,
        .render_node = "/dev/dri/renderD128",
    };
}

cap::CaptureSessionError fake_step_failure(std::string_view step, std::uint32_t code, std::string text)
{
    return cap::CaptureSessionError { std::string(step), cap::CaptureError { code, std::move(text) } };
}

// Only successful calls are counted by default_devices_created; a scripted error returns first.
std::expected<std::shared_ptr<cap::CaptureDevice>, cap::DeviceError> FakeCapturePlatform::create_default_device()
{
    if (default_device_error)
        return std::unexpected(*default_device_error);
    ++m_default_devices;
    return std::make_shared<FakeCaptureDevice>(default_adapter, default_session_error);
}

// Builds new FakeAdapters from copies of the specs on every call, so repeated enumerations follow
// the same script.
std::expected<std::vector<std::unique_ptr<cap::Adapter>>, cap::CaptureError> FakeCapturePlatform::enumerate_adapters()
{
    if (enumerate_error)
        return std::unexpected(*enumerate_error);
    std::vector<std::unique_ptr<cap::Adapter>> list;
    for (const auto& spec : adapters)
        list.push_back(std::make_unique<FakeAdapter>(spec));
    return list;
}

std::expected<std::unique_ptr<cap::CaptureSession>, cap::CaptureSessionError>
FakeCapturePlatform::open_capture_session(const std::shared_ptr<cap::CaptureDevice>& device, cap::WindowHandle)
{
    // The hook runs before any lock is taken, so it can block a worker here without stalling the
    // test's observation calls.
    if (on_open_session)
        on_open_session();
    // Assumes the device came from this fake platform.
    auto& fake = static_cast<FakeCaptureDevice&>(*device);
    {
        std::lock_guard lock(m_mutex);
        // The name is recorded before the session error is checked, so session_devices also lists
        // failed attempts while opened_sessions lists only successes.
        m_session_devices.push_back(fake.name());
    }
    if (fake.session_error())
        return std::unexpected(*fake.session_error());
    // Uses the platform's item_size and buffer_pool_size as they are at open time.
    auto session = std::make_shared<FakeCaptureSession>(*this, item_size, buffer_pool_size);
    {
        std::lock_guard lock(m_mutex);
        m_last_session = session;
        m_opened.push_back(session);
    }
    return std::make_unique<SessionHandle>(session);
}

std::vector<std::string> FakeCapturePlatform::session_devices() const
{
    std::lock_guard lock(m_mutex);
    return m_session_devices;
}

std::vector<std::shared_ptr<FakeCaptureSession>> FakeCapturePlatform::opened_sessions() const
{
    std::lock_guard lock(m_mutex);
    return m_opened;
}

std::shared_ptr<FakeCaptureSession> FakeCapturePlatform::wait_for_started_session(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(m_mutex);
    // start_capture notifies m_changed; the predicate looks only at the newest session, so a newer
    // unstarted session keeps this waiting. On timeout it answers nullptr.
    m_changed.wait_for(lock, timeout, [&] { return m_last_session && m_last_session->started(); });
    return m_last_session && m_last_session->started() ? m_last_session : nullptr;
}

FakeCaptureSession::FakeCaptureSession(FakeCapturePlatform& platform, cap::FrameSize size, std::size_t pool_size)
    : m_platform(platform)
    , m_size(size)
    , m_pool_size(pool_size)
{
}

std::expected<std::uint64_t, cap::CaptureError> FakeCaptureSession::register_frame_handler(cap::FrameArrivedHandler handler)
{
    // register_error is checked on every call. The token is always 1.
    if (m_platform.register_error)
        return std::unexpected(*m_platform.register_error);
    // Takes m_emit_mutex before m_mutex, the same order as emit and close, so replacing the
    // handler waits for a running call.
    std::lock_guard emit(m_emit_mutex);
    std::lock_guard lock(m_mutex);
    m_handler = std::move(handler);
    return 1;
}

void FakeCaptureSession::unregister_frame_handler(std::uint64_t)
{
    std::lock_guard emit(m_emit_mutex);
    std::lock_guard lock(m_mutex);
    m_handler = nullptr;
}

std::expected<void, cap::CaptureError> FakeCaptureSession::start_capture()
{
    if (m_platform.start_error)
        return std::unexpected(*m_platform.start_error);
    {
        std::lock_guard lock(m_mutex);
        m_started = true;
    }
    {
        // An empty lock of the platform mutex before notifying: a waiter that has checked the
        // predicate but not yet slept still holds that mutex, so the notify cannot slip in
        // between.
        std::lock_guard lock(m_platform.m_mutex);
    }
    m_platform.m_changed.notify_all();
    return {};
}

void FakeCaptureSession::close()
{
    std::lock_guard emit(m_emit_mutex); // waits for a running handler
    std::lock_guard lock(m_mutex);
    // The handler is left registered; emit checks m_closed instead.
    m_closed = true;
}

void FakeCaptureSession::close_pool()
{
    close();
}

std::expected<void, cap::CaptureError> FakeCaptureSession::emit(std::int64_t time_100ns, cap::FrameSize size)
{
    std::lock_guard emit(m_emit_mutex);
    cap::FrameArrivedHandler handler;
    {
        // The handler is copied and m_mutex released before calling it, because the frame's
        // make_agile and destructor take m_mutex on this thread.
        std::lock_guard lock(m_mutex);
        if (m_closed || !m_handler)
            return {};
        handler = m_handler;
    }
    // shared_from_this requires the session to be owned by a shared_ptr, as open_capture_session
    // ensures.
    OneFramePool pool(std::make_unique<FakeFrame>(shared_from_this(), size, time_100ns));
    auto handled = handler(pool);
    std::lock_guard lock(m_mutex);
    // Overwritten on each emit that reaches the handler; it becomes nullopt if the handler never
    // called offer_again_at.
    m_last_offer = pool.offer();
    return handled;
}

std::optional<std::int64_t> FakeCaptureSession::last_offer() const
{
    std::lock_guard lock(m_mutex);
    return m_last_offer;
}

void FakeCaptureSession::fail_next_agile(cap::AgileError error)
{
    std::lock_guard lock(m_mutex);
    m_agile_failure = std::move(error);
}

bool FakeCaptureSession::started() const
{
    std::lock_guard lock(m_mutex);
    return m_started;
}

bool FakeCaptureSession::closed() const
{
    std::lock_guard lock(m_mutex);
    return m_closed;
}

std::size_t FakeCaptureSession::buffers_in_use() const
{
    std::lock_guard lock(m_mutex);
    return m_buffers_in_use;
}

bool FakeCaptureSession::take_buffer()
{
    std::lock_guard lock(m_mutex);
    // With the default pool of 4, a fifth make_agile while four agile frames are alive gets
    // NoFreeBuffer.
    if (m_buffers_in_use >= m_pool_size)
        return false;
    ++m_buffers_in_use;
    return true;
}

void FakeCaptureSession::return_buffer()
{
    std::lock_guard lock(m_mutex);
    --m_buffers_in_use;
}

std::optional<cap::AgileError> FakeCaptureSession::take_agile_failure()
{
    std::lock_guard lock(m_mutex);
    // The exchange makes a scripted agile failure apply once.
    return std::exchange(m_agile_failure, std::nullopt);
}

} // namespace mz::fakes
