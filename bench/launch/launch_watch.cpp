// Reports when top-level windows are mapped on the X server named by DISPLAY, for the launch benchmark:
// prints "ready" once it listens, then "mapped <window id> <CLOCK_MONOTONIC ns>" for every top-level
// window mapped after that (override-redirect windows such as menus and tooltips excepted). An X event
// costs the server no polling, and its time is taken the moment the event arrives.
#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>

int main()
{
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(connection)) {
        std::fputs("launch_watch: cannot open the display\n", stderr);
        return 1;
    }
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
    const std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    auto* error = xcb_request_check(connection,
        xcb_change_window_attributes_checked(connection, screen->root, XCB_CW_EVENT_MASK, &mask));
    if (error) {
        std::free(error);
        std::fputs("launch_watch: cannot watch the root window\n", stderr);
        return 1;
    }
    std::puts("ready");
    std::fflush(stdout);
    while (xcb_generic_event_t* event = xcb_wait_for_event(connection)) {
        std::unique_ptr<xcb_generic_event_t, decltype(&std::free)> owned(event, &std::free);
        if ((event->response_type & 0x7f) != XCB_MAP_NOTIFY)
            continue;
        timespec now {};
        clock_gettime(CLOCK_MONOTONIC, &now);
        auto* mapped = reinterpret_cast<xcb_map_notify_event_t*>(event);
        if (mapped->override_redirect)
            continue;
        std::printf("mapped %u %lld\n", mapped->window, static_cast<long long>(now.tv_sec) * 1'000'000'000 + now.tv_nsec);
        std::fflush(stdout);
    }
    return 0;
}
