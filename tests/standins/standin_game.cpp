// Stand-in game for integration tests and benchmarks: an animated X11 window owned by a process whose
// executable is named FPSAimTrainer-Win64-Shipping.exe (the build names the binary so).
//
// Usage: FPSAimTrainer-Win64-Shipping.exe [--width W] [--height H] [--fps N] [--hidden]
//                                         [--lifetime-ms MS] [--title TEXT]
//   --width, --height  window size in pixels (default 1280 x 720)
//   --fps              animation frames per second (default 60; 0 draws once and stays still)
//   --hidden           create the window but never map it (not visible, not capturable)
//   --lifetime-ms      destroy the window and exit after this many milliseconds (default: run until
//                      SIGTERM/SIGINT or until the window is destroyed by someone else)
//   --title            window title (default "KovaaK's")
// Once the window is mapped (at once with --hidden) it prints one line "window=0x<id> pid=<pid>" to standard output and flushes it, so a test
// can read which window to capture. The window follows external resizes (the animation fills the new
// size). Every frame scrolls a textured background and moves a target, so the whole picture changes.
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

volatile std::sig_atomic_t g_stop = 0;
void on_signal(int)
{
    g_stop = 1;
}

struct Options {
    std::uint32_t width = 1280;
    std::uint32_t height = 720;
    std::uint32_t fps = 60;
    bool hidden = false;
    long lifetime_ms = -1;
    std::string title = "KovaaK's";
};

Options parse(int argc, char** argv)
{
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto next = [&]() -> const char* {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "missing value for %s\n", a.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--width")
            o.width = static_cast<std::uint32_t>(std::atoi(next()));
        else if (a == "--height")
            o.height = static_cast<std::uint32_t>(std::atoi(next()));
        else if (a == "--fps")
            o.fps = static_cast<std::uint32_t>(std::atoi(next()));
        else if (a == "--hidden")
            o.hidden = true;
        else if (a == "--lifetime-ms")
            o.lifetime_ms = std::atol(next());
        else if (a == "--title")
            o.title = next();
        else {
            std::fprintf(stderr, "unknown option %s\n", a.c_str());
            std::exit(2);
        }
    }
    o.width = std::clamp<std::uint32_t>(o.width, 1, 8192);
    o.height = std::clamp<std::uint32_t>(o.height, 1, 8192);
    return o;
}

xcb_atom_t atom(xcb_connection_t* c, const char* name)
{
    auto reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
    const xcb_atom_t a = reply ? reply->atom : XCB_NONE;
    std::free(reply);
    return a;
}

// A textured strip twice the widest window, so scrolling only copies from it.
void paint_texture(xcb_connection_t* c, xcb_pixmap_t pixmap, xcb_gcontext_t gc, std::uint32_t w, std::uint32_t h, std::uint8_t depth)
{
    const std::uint32_t max_bytes = (xcb_get_maximum_request_length(c) * 4) - 64;
    const std::uint32_t rows_per_put = std::max<std::uint32_t>(1, max_bytes / (w * 4));
    std::vector<std::uint8_t> rows(std::size_t(w) * 4 * rows_per_put);
    std::uint32_t seed = 0x12345678;
    for (std::uint32_t y0 = 0; y0 < h; y0 += rows_per_put) {
        const std::uint32_t n = std::min(rows_per_put, h - y0);
        for (std::uint32_t y = 0; y < n; ++y) {
            for (std::uint32_t x = 0; x < w; ++x) {
                seed = seed * 1664525u + 1013904223u;
                const std::uint32_t noise = (seed >> 24) & 0x3F;
                std::uint8_t* p = &rows[(std::size_t(y) * w + x) * 4];
                p[0] = static_cast<std::uint8_t>((x * 255 / w + noise) & 0xFF);
                p[1] = static_cast<std::uint8_t>(((y0 + y) * 255 / h + noise / 2) & 0xFF);
                p[2] = static_cast<std::uint8_t>((((x / 32) ^ ((y0 + y) / 32)) & 1) ? 200 : 40 + noise);
                p[3] = 0xFF;
            }
        }
        xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap, gc, static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(n), 0,
            static_cast<std::int16_t>(y0), 0, depth, static_cast<std::uint32_t>(std::size_t(w) * 4 * n), rows.data());
    }
}

} // namespace

int main(int argc, char** argv)
{
    const Options opt = parse(argc, argv);
    std::signal(SIGTERM, on_signal);
    std::signal(SIGINT, on_signal);

    int screen_index = 0;
    xcb_connection_t* c = xcb_connect(nullptr, &screen_index);
    // A busy server may refuse a connection for a moment (a full listen backlog).
    for (int attempt = 0; attempt < 20 && xcb_connection_has_error(c); ++attempt) {
        xcb_disconnect(c);
        usleep(50'000);
        c = xcb_connect(nullptr, &screen_index);
    }
    if (xcb_connection_has_error(c)) {
        std::fprintf(stderr, "cannot connect to the X server\n");
        return 1;
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < screen_index; ++i)
        xcb_screen_next(&it);
    xcb_screen_t* screen = it.data;

    std::uint32_t width = opt.width, height = opt.height;
    const xcb_window_t window = xcb_generate_id(c);
    const std::uint32_t values[] = { screen->black_pixel, XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_EXPOSURE };
    xcb_create_window(c, screen->root_depth, window, screen->root, 0, 0, static_cast<std::uint16_t>(width),
        static_cast<std::uint16_t>(height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
        XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
        static_cast<std::uint32_t>(opt.title.size()), opt.title.data());
    const char wm_class[] = "FPSAimTrainer-Win64-Shipping.exe\0UnrealWindow";
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8, sizeof wm_class, wm_class);
    const std::uint32_t pid = static_cast<std::uint32_t>(getpid());
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, atom(c, "_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &pid);

    // No GraphicsExposure/NoExposure events for every CopyArea.
    const xcb_gcontext_t gc = xcb_generate_id(c);
    const std::uint32_t no_exposures = 0;
    xcb_create_gc(c, gc, window, XCB_GC_GRAPHICS_EXPOSURES, &no_exposures);
    const std::uint32_t tex_w = 2 * std::max<std::uint32_t>(width, 640), tex_h = std::max<std::uint32_t>(height, 480);
    const xcb_pixmap_t texture = xcb_generate_id(c);
    xcb_create_pixmap(c, screen->root_depth, texture, window, static_cast<std::uint16_t>(tex_w), static_cast<std::uint16_t>(tex_h));
    paint_texture(c, texture, gc, tex_w, tex_h, screen->root_depth);
    const xcb_gcontext_t target_gc = xcb_generate_id(c);
    const std::uint32_t red = 0xFF2020;
    xcb_create_gc(c, target_gc, window, XCB_GC_FOREGROUND, &red);

    if (!opt.hidden) {
        xcb_map_window(c, window);
        xcb_flush(c);
        // Report the window only once it is viewable, so a capture can start at once.
        while (xcb_generic_event_t* ev = xcb_wait_for_event(c)) {
            const bool mapped = (ev->response_type & 0x7F) == XCB_MAP_NOTIFY;
            std::free(ev);
            if (mapped)
                break;
        }
    }
    const auto draw = [&](std::uint64_t frame) {
        const std::uint32_t offset = static_cast<std::uint32_t>((frame * 7) % (tex_w - std::min(width, tex_w / 2)));
        xcb_copy_area(c, texture, window, gc, static_cast<std::int16_t>(offset), 0, 0, 0,
            static_cast<std::uint16_t>(std::min(width, tex_w)), static_cast<std::uint16_t>(std::min(height, tex_h)));
        const std::int16_t tx = static_cast<std::int16_t>((frame * 13) % std::max<std::uint32_t>(width, 1));
        const std::int16_t ty = static_cast<std::int16_t>((frame * 5) % std::max<std::uint32_t>(height, 1));
        const xcb_rectangle_t target { tx, ty, 48, 48 };
        xcb_poly_fill_rectangle(c, window, target_gc, 1, &target);
        xcb_flush(c);
    };
    std::uint64_t frame = 0;
    if (!opt.hidden) {
        // The first frame is on the screen before the window is reported: a capture started then sees
        // the game's content, not the window's background (the round trip waits for the server).
        draw(frame++);
        std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    }
    std::printf("window=0x%x pid=%u\n", window, pid);
    std::fflush(stdout);

    using clock = std::chrono::steady_clock;
    const auto start = clock::now();
    const auto interval = opt.fps ? std::chrono::microseconds(1'000'000 / opt.fps) : std::chrono::microseconds(100'000);
    auto next = start;
    bool alive = true;
    while (alive && !g_stop) {
        if (opt.lifetime_ms >= 0 && clock::now() - start >= std::chrono::milliseconds(opt.lifetime_ms))
            break;
        while (xcb_generic_event_t* ev = xcb_poll_for_event(c)) {
            const std::uint8_t type = ev->response_type & 0x7F;
            if (type == XCB_CONFIGURE_NOTIFY) {
                auto* cfg = reinterpret_cast<xcb_configure_notify_event_t*>(ev);
                width = cfg->width;
                height = cfg->height;
            } else if (type == XCB_DESTROY_NOTIFY) {
                alive = false;
            }
            std::free(ev);
        }
        if (xcb_connection_has_error(c))
            break;
        const auto now = clock::now();
        if ((opt.fps || frame == 0) && now >= next) {
            draw(frame);
            ++frame;
            next += interval;
            if (next < now)
                next = now;
        }
        const int wait_ms = static_cast<int>(std::max<long>(0,
            std::chrono::duration_cast<std::chrono::milliseconds>(next - clock::now()).count()));
        pollfd fd { xcb_get_file_descriptor(c), POLLIN, 0 };
        ::poll(&fd, 1, wait_ms);
    }
    if (alive) {
        xcb_destroy_window(c, window);
        xcb_flush(c);
    }
    xcb_disconnect(c);
    return 0;
}
