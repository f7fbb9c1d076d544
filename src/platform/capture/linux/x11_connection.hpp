#pragma once
// One XCB connection shared by a capture session, its frames and its buffers, and the error helpers
// the X11 capture code uses.
#include "platform/capture/capture.hpp"

#include <xcb/xcb.h>

#include <cstdlib>
#include <expected>
#include <string>
#include <string_view>

namespace mz::platform::capture::linux_impl {

struct XConnection {
    xcb_connection_t* c = nullptr;
    explicit XConnection(xcb_connection_t* conn)
        : c(conn)
    {
    }
    ~XConnection()
    {
        if (c)
            xcb_disconnect(c);
    }
    XConnection(const XConnection&) = delete;
    XConnection& operator=(const XConnection&) = delete;
};

inline CaptureError connection_error(xcb_connection_t* c)
{
    const int code = c ? xcb_connection_has_error(c) : XCB_CONN_ERROR;
    return CaptureError { kCodeFail, "X server connection failed (xcb error " + std::to_string(code) + ")" };
}

// Reads a checked request's error, if any.
inline std::expected<void, CaptureError> check(xcb_connection_t* c, xcb_void_cookie_t cookie, std::string_view request)
{
    if (xcb_generic_error_t* e = xcb_request_check(c, cookie)) {
        const auto code = e->error_code;
        std::free(e);
        return std::unexpected(error_from_x_error(code, request));
    }
    if (xcb_connection_has_error(c))
        return std::unexpected(connection_error(c));
    return {};
}

} // namespace mz::platform::capture::linux_impl
