// Window capture on X11 through XCB (never Xlib: its default error handlers end the process when the
// captured window goes away). Damage announces new content, MIT-SHM copies it into pooled buffers from
// the source X11WindowSource chooses (the screen, a compositor's pixmap, or our own redirect while the
// window is covered).
#include "platform/capture/capture.hpp"
#include "platform/capture/linux/drm_adapters.hpp"
#include "platform/capture/linux/x11_connection.hpp"
#include "platform/capture/linux/x11_window_source.hpp"

#include <xcb/composite.h>
#include <xcb/damage.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <thread>
#include <unistd.h>

namespace mz::platform::capture {

namespace {

using linux_impl::check;
using linux_impl::connection_error;
using linux_impl::SourceMode;
using linux_impl::X11WindowSource;
using linux_impl::XConnection;

std::int64_t monotonic_100ns()
{
    timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec) / 100;
}

std::expected<std::shared_ptr<XConnection>, CaptureError> connect_display()
{
    // A busy server can refuse a connection for a moment (a full listen backlog): try a few times.
    for (int attempt = 0;; ++attempt) {
        xcb_connection_t* c = xcb_connect(nullptr, nullptr);
        auto conn = std::make_shared<XConnection>(c);
        if (c && !xcb_connection_has_error(c))
            return conn;
        if (attempt == 4)
            return std::unexpected(connection_error(c));
        timespec pause { 0, 50'000'000 };
        nanosleep(&pause, nullptr);
    }
}

// Shared-memory buffers the X server copies frames into. Acquired on the source thread, released from
// any thread when a frame dies; the pool outlives the session while frames still hold buffers.
class ShmPool {
public:
    explicit ShmPool(std::shared_ptr<XConnection> conn)
        : m_conn(std::move(conn))
    {
    }
    ~ShmPool()
    {
        for (auto& b : m_buffers)
            destroy(b);
    }

    struct Lease {
        int index = -1;
        std::uint8_t* data = nullptr;
        xcb_shm_seg_t segment = 0;
    };

    // A free buffer of at least `bytes`; none free gives nullopt. Source thread only (it may talk to X).
    std::expected<std::optional<Lease>, CaptureError> acquire(std::size_t bytes)
    {
        std::optional<std::size_t> chosen;
        {
            std::lock_guard lock(m_mutex);
            for (std::size_t i = 0; i < m_buffers.size() && !chosen; ++i) {
                if (!m_buffers[i].busy) {
                    chosen = i;
                    m_buffers[i].busy = true;
                }
            }
        }
        if (!chosen)
            return std::optional<Lease> {};
        Buffer& b = m_buffers[*chosen];
        if (b.capacity < bytes) {
            destroy(b);
            if (auto made = create(b, bytes); !made) {
                std::lock_guard lock(m_mutex);
                b.busy = false;
                return std::unexpected(made.error());
            }
        }
        return Lease { static_cast<int>(*chosen), b.data, b.segment };
    }

    void release(int index)
    {
        std::lock_guard lock(m_mutex);
        if (index >= 0 && static_cast<std::size_t>(index) < m_buffers.size())
            m_buffers[index].busy = false;
    }

    xcb_connection_t* connection() const { return m_conn->c; }

private:
    struct Buffer {
        std::uint8_t* data = nullptr;
        std::size_t capacity = 0;
        xcb_shm_seg_t segment = 0;
        bool busy = false;
    };

    std::expected<void, CaptureError> create(Buffer& b, std::size_t bytes)
    {
        const int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
        if (id < 0)
            return std::unexpected(error_from_errno(errno));
        void* addr = shmat(id, nullptr, 0);
        if (addr == reinterpret_cast<void*>(-1)) {
            const int err = errno;
            shmctl(id, IPC_RMID, nullptr);
            return std::unexpected(error_from_errno(err));
        }
        xcb_connection_t* c = m_conn->c;
        const xcb_shm_seg_t seg = xcb_generate_id(c);
        auto attached = check(c, xcb_shm_attach_checked(c, seg, static_cast<std::uint32_t>(id), 0), "ShmAttach");
        // Marked for removal now: the segment disappears once both sides have detached.
        shmctl(id, IPC_RMID, nullptr);
        if (!attached) {
            shmdt(addr);
            return std::unexpected(attached.error());
        }
        b.data = static_cast<std::uint8_t*>(addr);
        b.capacity = bytes;
        b.segment = seg;
        return {};
    }

    void destroy(Buffer& b)
    {
        if (!b.data)
            return;
        xcb_shm_detach(m_conn->c, b.segment);
        xcb_flush(m_conn->c);
        shmdt(b.data);
        b = Buffer { nullptr, 0, 0, b.busy };
    }

    std::shared_ptr<XConnection> m_conn;
    std::mutex m_mutex;
    std::vector<Buffer> m_buffers { kFramePoolBuffers }; // the busy flags are guarded by m_mutex
};

class X11Frame final : public CaptureFrame {
public:
    // `source` is used only by make_agile, on the source's thread while the session runs.
    X11Frame(std::shared_ptr<ShmPool> pool, X11WindowSource* source, FrameSize size, std::int64_t time)
        : m_pool(std::move(pool))
        , m_source(source)
        , m_size(size)
        , m_time(time)
    {
    }
    ~X11Frame() override
    {
        if (m_lease)
            m_pool->release(m_lease->index);
    }

    FrameSize content_size() const override { return m_size; }
    std::int64_t system_relative_time_100ns() const override { return m_time; }

    std::expected<void, AgileError> make_agile() override
    {
        if (m_lease)
            return {};
        const std::size_t bytes = std::size_t(m_size.width) * m_size.height * 4;
        auto lease = m_pool->acquire(bytes);
        if (!lease)
            return std::unexpected(AgileError { AgileError::Kind::Failed, lease.error() });
        if (!*lease)
            return std::unexpected(AgileError { AgileError::Kind::NoFreeBuffer, {} });
        if (auto copied = m_source->copy((*lease)->segment, (*lease)->data, m_size); !copied) {
            m_pool->release((*lease)->index);
            return copied;
        }
        m_lease = **lease;
        return {};
    }

    std::expected<FrameSurface, CaptureError> surface() const override
    {
        if (!m_lease)
            return std::unexpected(CaptureError { kCodeNoInterface, "frame pixels were not copied" });
        return FrameSurface { m_lease->data, m_size.width * 4, m_size.width, m_size.height };
    }

private:
    std::shared_ptr<ShmPool> m_pool;
    X11WindowSource* m_source;
    FrameSize m_size;
    std::int64_t m_time;
    std::optional<ShmPool::Lease> m_lease;
};

// The frame pool seen by the handler: at most one frame per Damage round, or the end of the source.
class OneShotPool final : public FramePool {
public:
    explicit OneShotPool(CaptureFramePtr frame)
        : m_frame(std::move(frame))
    {
    }
    explicit OneShotPool(CaptureError ended)
        : m_ended(std::move(ended))
    {
    }
    std::expected<CaptureFramePtr, CaptureError> try_get_next_frame() override
    {
        if (m_ended)
            return std::unexpected(*m_ended);
        return std::move(m_frame);
    }
    void offer_again_at(std::int64_t time_100ns) override { m_offer_again_at = time_100ns; }
    std::optional<std::int64_t> offer_again_at() const { return m_offer_again_at; }

private:
    std::optional<std::int64_t> m_offer_again_at;
    CaptureFramePtr m_frame;
    std::optional<CaptureError> m_ended;
};

class X11CaptureSession final : public CaptureSession {
public:
    X11CaptureSession(std::shared_ptr<XConnection> conn, std::shared_ptr<CaptureDevice> device, xcb_window_t window, FrameSize size)
        : m_conn(std::move(conn))
        , m_device(std::move(device))
        , m_window(window)
        , m_size(size)
        , m_pool(std::make_shared<ShmPool>(m_conn))
        , m_source(m_conn, window)
    {
    }
    ~X11CaptureSession() override { close(); }

    // The frame pool step: MIT-SHM, and the first choice of where pixels come from.
    std::expected<void, CaptureError> create_pool()
    {
        xcb_connection_t* c = m_conn->c;
        auto shm = xcb_shm_query_version_reply(c, xcb_shm_query_version(c), nullptr);
        if (!shm)
            return std::unexpected(CaptureError { kCodeNotImpl, "the X server lacks MIT-SHM" });
        std::free(shm);
        m_started_source = true;
        if (auto begun = m_source.begin(); !begun)
            return begun;
        m_size = m_source.size();
        return {};
    }

    // The session step: a Damage object reporting each time the window goes from clean to damaged.
    std::expected<void, CaptureError> create_damage()
    {
        xcb_connection_t* c = m_conn->c;
        m_damage = xcb_generate_id(c);
        if (auto ok = check(c, xcb_damage_create_checked(c, m_damage, m_window, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY), "DamageCreate");
            !ok) {
            m_damage = 0;
            return ok;
        }
        m_damage_event = xcb_get_extension_data(c, &xcb_damage_id)->first_event + XCB_DAMAGE_NOTIFY;
        return {};
    }

    FrameSize item_size() const override { return m_size; }

    std::expected<std::uint64_t, CaptureError> register_frame_handler(FrameArrivedHandler handler) override
    {
        std::lock_guard lock(m_handler_mutex);
        m_handler = std::move(handler);
        return ++m_token;
    }

    void unregister_frame_handler(std::uint64_t token) override
    {
        std::lock_guard lock(m_handler_mutex);
        if (token == m_token)
            m_handler = nullptr;
    }

    std::expected<void, CaptureError> start_capture() override
    {
        if (m_thread.joinable() || m_closed)
            return std::unexpected(CaptureError { kCodeInvalidArg, "capture already started or closed" });
        m_wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (m_wake < 0)
            return std::unexpected(error_from_errno(errno));
        m_thread = std::thread([this] { run(); });
        return {};
    }

    void close() override
    {
        if (m_closed.exchange(true))
            return;
        if (m_wake >= 0) {
            const std::uint64_t one = 1;
            [[maybe_unused]] auto n = ::write(m_wake, &one, sizeof one);
        }
        if (m_thread.joinable())
            m_thread.join();
        if (m_wake >= 0)
            ::close(m_wake);
        m_wake = -1;
        xcb_connection_t* c = m_conn->c;
        if (m_damage)
            xcb_damage_destroy(c, m_damage);
        if (m_started_source)
            m_source.release();
        xcb_flush(c);
        m_damage = 0;
    }

    void close_pool() override { close(); }

private:
    void deliver(FramePool& pool)
    {
        std::lock_guard lock(m_handler_mutex);
        if (!m_handler)
            return;
        if (auto handled = m_handler(pool); !handled)
            std::fprintf(stderr, "[wgc-capture] frame handler failed: %s\n", handled.error().describe().c_str());
    }

    void end(CaptureError why)
    {
        std::fprintf(stderr, "[wgc-capture] capture source ended: %s\n", why.describe().c_str());
        OneShotPool pool(std::move(why));
        deliver(pool);
    }

    // The source thread: waits on the X connection and the stop eventfd.
    void run()
    {
        pthread_setname_np(pthread_self(), "mz-x11-capture");
        xcb_connection_t* c = m_conn->c;
        bool damaged = true; // the content present at start is the first frame
        bool destroyed = false;
        // Content the handler passed over and wants again at this time, unless new damage comes first.
        std::optional<std::int64_t> offer_again_at;
        const auto take = [&](xcb_generic_event_t* ev) {
            const std::uint8_t type = ev->response_type & 0x7F;
            if (type == m_damage_event)
                damaged = true;
            else if (type == XCB_DESTROY_NOTIFY && reinterpret_cast<xcb_destroy_notify_event_t*>(ev)->window == m_window)
                destroyed = true;
            else if (m_source.note(*ev))
                damaged = true; // a new size: the content at that size is a frame
            std::free(ev);
        };
        for (;;) {
            while (xcb_generic_event_t* ev = xcb_poll_for_event(c))
                take(ev);
            if (destroyed)
                return end(CaptureError { kCodeInvalidWindowHandle, "the captured window was destroyed" });
            if (xcb_connection_has_error(c))
                return end(connection_error(c));
            // A new source gives a frame of its own, also from a window that is not being drawn.
            if (m_source.settle())
                damaged = true;
            // Choosing talks to the server: events read meanwhile wait in xcb's queue, not on the socket.
            if (xcb_generic_event_t* ev = xcb_poll_for_queued_event(c)) {
                take(ev);
                continue;
            }
            if (damaged && m_source.mode() != SourceMode::None) {
                damaged = false;
                // While the handler waits for a later time, further drawing need not be reported: the
                // content is offered then anyway. Left unsubtracted, the window raises no more events
                // until that time, which spares the server a report and a request per game frame.
                // Not flushed here: it goes out with the copy's request in one write (the server is woken
                // once per frame, not twice), or with the flush before the next wait when there is no copy.
                if (!offer_again_at || monotonic_100ns() >= *offer_again_at)
                    xcb_damage_subtract(c, m_damage, XCB_NONE, XCB_NONE);
                OneShotPool pool(std::make_unique<X11Frame>(m_pool, &m_source, m_source.size(), monotonic_100ns()));
                deliver(pool);
                offer_again_at = pool.offer_again_at();
                continue; // events may have arrived meanwhile
            }
            xcb_flush(c);
            int timeout_ms = -1;
            if (offer_again_at) // at least 1 ms: a handler that asks for a past time cannot spin us
                timeout_ms = int(std::clamp<std::int64_t>((*offer_again_at - monotonic_100ns() + 9'999) / 10'000, 1, 1'000));
            pollfd fds[2] = { { xcb_get_file_descriptor(c), POLLIN, 0 }, { m_wake, POLLIN, 0 } };
            if (::poll(fds, 2, timeout_ms) < 0 && errno != EINTR)
                return end(error_from_errno(errno));
            if (fds[1].revents & POLLIN)
                return;
            if (offer_again_at && monotonic_100ns() >= *offer_again_at) {
                offer_again_at.reset();
                damaged = true;
            }
        }
    }

    std::shared_ptr<XConnection> m_conn;
    std::shared_ptr<CaptureDevice> m_device;
    const xcb_window_t m_window;
    FrameSize m_size; // at open
    std::shared_ptr<ShmPool> m_pool;
    X11WindowSource m_source; // source thread once started
    bool m_started_source = false;
    xcb_damage_damage_t m_damage = 0;
    std::uint8_t m_damage_event = 0;
    std::mutex m_handler_mutex;
    FrameArrivedHandler m_handler; // guarded by m_handler_mutex
    std::uint64_t m_token = 0; // guarded by m_handler_mutex
    std::atomic<bool> m_closed { false };
    int m_wake = -1;
    std::thread m_thread;
};

bool extensions_present(xcb_connection_t* c)
{
    auto comp = xcb_composite_query_version_reply(c, xcb_composite_query_version(c, 0, 4), nullptr);
    auto dmg = xcb_damage_query_version_reply(c, xcb_damage_query_version(c, 1, 1), nullptr);
    auto fix = xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 5, 0), nullptr);
    auto shm = xcb_shm_query_version_reply(c, xcb_shm_query_version(c), nullptr);
    // NameWindowPixmap needs Composite 0.2.
    const bool ok = comp && (comp->major_version > 0 || comp->minor_version >= 2) && dmg && fix && shm;
    std::free(comp);
    std::free(dmg);
    std::free(fix);
    std::free(shm);
    return ok;
}

class X11CapturePlatform final : public CapturePlatform {
public:
    std::expected<bool, CaptureError> is_supported() override
    {
        auto conn = connect_display();
        if (!conn)
            return std::unexpected(conn.error());
        return extensions_present((*conn)->c);
    }

    std::expected<std::shared_ptr<CaptureDevice>, DeviceError> create_default_device() override
    {
        // The X server captures; a GPU only matters to the hardware encoder. Use the first render node
        // that looks like a real GPU, else the software device.
        for (const auto& node : linux_impl::list_render_nodes()) {
            auto described = linux_impl::describe_render_node(node);
            if (!described || described->dedicated_video_memory == 0 || described->software)
                continue;
            // A node this user may not open (no render group) still leaves capture itself possible.
            if (auto device = linux_impl::open_render_node_device(node))
                return device;
        }
        return linux_impl::make_software_device();
    }

    std::expected<std::vector<std::unique_ptr<Adapter>>, CaptureError> enumerate_adapters() override
    {
        return linux_impl::enumerate_render_node_adapters();
    }

    std::expected<std::unique_ptr<CaptureSession>, CaptureSessionError>
    open_capture_session(const std::shared_ptr<CaptureDevice>& device, WindowHandle window) override
    {
        auto fail = [](std::string_view step, std::variant<CaptureError, std::string> why) {
            return std::unexpected(CaptureSessionError { std::string(step), std::move(why) });
        };
        if (!device)
            return fail(kStepDxgiDeviceCast, CaptureError { kCodePointer, {} });
        auto conn = connect_display();
        if (!conn)
            return fail(kStepItemFactory, conn.error());
        xcb_connection_t* c = (*conn)->c;
        if (!extensions_present(c))
            return fail(kStepItemFactory, CaptureError { kCodeNotImpl, "the X server lacks Composite, Damage, XFixes or MIT-SHM" });
        if (window == 0 || window > 0xFFFFFFFFu)
            return fail(kStepCreateForWindow, CaptureError { kCodeInvalidArg, "invalid window handle" });
        const auto xid = static_cast<xcb_window_t>(window);
        xcb_generic_error_t* error = nullptr;
        auto attrs = xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, xid), &error);
        if (!attrs) {
            CaptureError e = error ? error_from_x_error(error->error_code, "GetWindowAttributes") : connection_error(c);
            std::free(error);
            return fail(kStepCreateForWindow, e);
        }
        std::free(attrs);
        auto geometry = xcb_get_geometry_reply(c, xcb_get_geometry(c, xid), &error);
        if (!geometry) {
            CaptureError e = error ? error_from_x_error(error->error_code, "GetGeometry") : connection_error(c);
            std::free(error);
            return fail(kStepItemSize, e);
        }
        const FrameSize size { geometry->width, geometry->height };
        const bool depth_ok = geometry->depth == 24 || geometry->depth == 32;
        std::free(geometry);
        if (size.width < 1 || size.height < 1)
            return fail(kStepWindowSizeCheck, std::string("capture window has an invalid size"));
        if (!depth_ok)
            return fail(kStepCreateFramePool, CaptureError { kCodeUnsupported, "window depth is not 24 or 32 bits" });
        auto session = std::make_unique<X11CaptureSession>(*conn, device, xid, size);
        if (auto ok = session->create_pool(); !ok)
            return fail(kStepCreateFramePool, ok.error());
        if (auto ok = session->create_damage(); !ok)
            return fail(kStepCreateCaptureSession, ok.error());
        return session;
    }
};

} // namespace

CapturePlatform& system_capture_platform()
{
    static X11CapturePlatform platform;
    return platform;
}

} // namespace mz::platform::capture
