// XInput2 raw events through XCB. Never Xlib here: its default error handlers end the process.
#include "platform/raw_input/raw_input.hpp"

#include "platform/fs/sys_error.hpp"

#include <xcb/xcb.h>
#include <xcb/xinput.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace mz::platform {
namespace {

class EventFdWaker final : public RawInputWaker {
public:
    explicit EventFdWaker(int fd)
        : m_fd(fd)
    {
    }
    ~EventFdWaker() override { ::close(m_fd); }
    void wake() override
    {
        std::uint64_t one = 1;
        // EAGAIN means the counter is already pending: the wake is not lost.
        while (::write(m_fd, &one, sizeof one) < 0 && errno == EINTR) {
        }
    }
    void reset()
    {
        std::uint64_t value;
        while (::read(m_fd, &value, sizeof value) < 0 && errno == EINTR) {
        }
    }
    int fd() const { return m_fd; }

private:
    int m_fd;
};

struct MaskOnRoot {
    xcb_input_event_mask_t head;
    std::uint32_t bits;
};

std::int32_t fp3232_to_int(const xcb_input_fp3232_t& value)
{
    double exact = double(value.integral) + double(value.frac) / 4294967296.0;
    double rounded = std::nearbyint(exact);
    if (rounded > double(INT32_MAX))
        return INT32_MAX;
    if (rounded < double(INT32_MIN))
        return INT32_MIN;
    return std::int32_t(rounded);
}

class XcbRawInputSource final : public RawInputSource {
public:
    XcbRawInputSource(xcb_connection_t* connection, xcb_window_t root, std::uint8_t opcode, std::shared_ptr<EventFdWaker> waker)
        : m_connection(connection)
        , m_root(root)
        , m_opcode(opcode)
        , m_waker(std::move(waker))
    {
    }

    ~XcbRawInputSource() override
    {
        if (!xcb_connection_has_error(m_connection)) {
            select_raw_events(m_connection, m_root, 0); // the registration is removed
            xcb_flush(m_connection);
        }
        xcb_disconnect(m_connection);
    }

    static xcb_void_cookie_t select_raw_events(xcb_connection_t* c, xcb_window_t root, std::uint32_t bits)
    {
        MaskOnRoot mask {};
        mask.head.deviceid = XCB_INPUT_DEVICE_ALL_MASTER;
        mask.head.mask_len = 1;
        mask.bits = bits;
        return xcb_input_xi_select_events_checked(c, root, 1, &mask.head);
    }

    void wait(std::chrono::milliseconds timeout) override
    {
        pollfd fds[2] = {
            { m_waker->fd(), POLLIN, 0 },
            { xcb_get_file_descriptor(m_connection), POLLIN, 0 },
        };
        // A lost connection would report POLLHUP at once forever; only the wake is watched then.
        nfds_t count = m_broken ? 1 : 2;
        int ms = int(std::min<std::int64_t>(timeout.count(), INT_MAX));
        int ready = ::poll(fds, count, ms < 0 ? 0 : ms);
        if (ready > 0 && (fds[0].revents & POLLIN))
            m_waker->reset();
    }

    void drain(const std::function<void(const RawInputItem&)>& sink) override
    {
        if (m_broken)
            return;
        while (xcb_generic_event_t* event = xcb_poll_for_event(m_connection)) {
            handle(event, sink);
            std::free(event);
        }
        if (xcb_connection_has_error(m_connection)) {
            m_broken = true;
            sink(RawInputItem { RawInputItem::Kind::DataFailed, {}, "X connection lost" });
        }
    }

    std::shared_ptr<RawInputWaker> waker() override { return m_waker; }

private:
    void handle(xcb_generic_event_t* event, const std::function<void(const RawInputItem&)>& sink)
    {
        std::uint8_t type = event->response_type & 0x7f;
        if (type == 0) {
            auto* error = reinterpret_cast<xcb_generic_error_t*>(event);
            sink(RawInputItem { RawInputItem::Kind::DataFailed, {}, "X error " + std::to_string(error->error_code) });
            return;
        }
        if (type != XCB_GE_GENERIC)
            return;
        auto* generic = reinterpret_cast<xcb_ge_generic_event_t*>(event);
        if (generic->extension != m_opcode)
            return;
        if (generic->event_type != XCB_INPUT_RAW_MOTION && generic->event_type != XCB_INPUT_RAW_BUTTON_PRESS
            && generic->event_type != XCB_INPUT_RAW_BUTTON_RELEASE)
            return;
        auto* raw = reinterpret_cast<xcb_input_raw_button_press_event_t*>(event);
        RawInputItem item;
        if (!read_motion(raw, item.mouse)) {
            sink(RawInputItem { RawInputItem::Kind::DataFailed, {}, "malformed raw event" });
            return;
        }
        if (generic->event_type != XCB_INPUT_RAW_MOTION) {
            bool press = generic->event_type == XCB_INPUT_RAW_BUTTON_PRESS;
            // X numbers the middle button 2 and the right button 3.
            switch (raw->detail) {
            case 1: item.mouse.button_flags = press ? RawLeftDown : RawLeftUp; break;
            case 2: item.mouse.button_flags = press ? RawMiddleDown : RawMiddleUp; break;
            case 3: item.mouse.button_flags = press ? RawRightDown : RawRightUp; break;
            default: break; // wheel and extra buttons carry nothing we record
            }
        }
        sink(item);
    }

    // Valuators 0 and 1 are the pointer's X and Y axes; the raw (unaccelerated) values are used.
    static bool read_motion(const xcb_input_raw_button_press_event_t* raw, RawMouseEvent& out)
    {
        const std::uint32_t* mask = xcb_input_raw_button_press_valuator_mask(raw);
        int mask_words = xcb_input_raw_button_press_valuator_mask_length(raw);
        int values = xcb_input_raw_button_press_axisvalues_raw_length(raw);
        const xcb_input_fp3232_t* raw_values = xcb_input_raw_button_press_axisvalues_raw(raw);
        int set_bits = 0;
        for (int word = 0; word < mask_words; ++word)
            set_bits += __builtin_popcount(mask[word]);
        if (set_bits != values)
            return false;
        int index = 0;
        for (int bit = 0; bit < mask_words * 32 && index < values; ++bit) {
            if (!(mask[bit / 32] & (1u << (bit % 32))))
                continue;
            if (bit == 0)
                out.dx = fp3232_to_int(raw_values[index]);
            else if (bit == 1)
                out.dy = fp3232_to_int(raw_values[index]);
            ++index;
        }
        return true;
    }

    xcb_connection_t* m_connection;
    xcb_window_t m_root;
    std::uint8_t m_opcode;
    std::shared_ptr<EventFdWaker> m_waker;
    bool m_broken = false;
};

class XcbRawInputBackend final : public RawInputBackend {
public:
    std::expected<std::unique_ptr<RawInputSource>, RawInputOpenError> open() override
    {
        using Kind = RawInputOpenError::Kind;
        int efd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (efd < 0)
            return std::unexpected(RawInputOpenError { Kind::Setup, "eventfd failed: " + last_sys_error("eventfd").text() });
        auto waker = std::make_shared<EventFdWaker>(efd);

        int screen_number = 0;
        xcb_connection_t* c = xcb_connect(nullptr, &screen_number);
        if (int error = xcb_connection_has_error(c)) {
            xcb_disconnect(c);
            return std::unexpected(RawInputOpenError { Kind::Setup,
                "cannot connect to the X display (xcb error " + std::to_string(error) + ")" });
        }
        auto fail = [&](Kind kind, std::string text) {
            xcb_disconnect(c);
            return std::unexpected(RawInputOpenError { kind, std::move(text) });
        };

        xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(c));
        for (int i = 0; i < screen_number && screens.rem; ++i)
            xcb_screen_next(&screens);
        if (!screens.rem)
            return fail(Kind::Setup, "X display has no screen");
        xcb_window_t root = screens.data->root;

        const xcb_query_extension_reply_t* extension = xcb_get_extension_data(c, &xcb_input_id);
        if (!extension || !extension->present)
            return fail(Kind::Registration, "XInput extension missing");
        xcb_generic_error_t* error = nullptr;
        auto* version = xcb_input_xi_query_version_reply(c, xcb_input_xi_query_version(c, 2, 2), &error);
        bool ok = version && version->major_version >= 2;
        std::free(version);
        std::free(error);
        if (!ok)
            return fail(Kind::Registration, "XInput 2 unavailable");

        auto cookie = XcbRawInputSource::select_raw_events(c, root,
            XCB_INPUT_XI_EVENT_MASK_RAW_MOTION | XCB_INPUT_XI_EVENT_MASK_RAW_BUTTON_PRESS | XCB_INPUT_XI_EVENT_MASK_RAW_BUTTON_RELEASE);
        if (xcb_generic_error_t* refused = xcb_request_check(c, cookie)) {
            std::free(refused);
            return fail(Kind::Registration, "XISelectEvents refused");
        }
        return std::make_unique<XcbRawInputSource>(c, root, extension->major_opcode, std::move(waker));
    }
};

} // namespace

RawInputBackend& system_raw_input_backend()
{
    static XcbRawInputBackend backend;
    return backend;
}

} // namespace mz::platform
