// Reports when top-level windows are mapped on the X server named by DISPLAY, and when each first shows
// the page's UI, for the launch benchmark. Prints "ready" once it listens, then for every top-level window
// mapped after that (override-redirect windows such as menus and tooltips excepted):
//   mapped <window id> <CLOCK_MONOTONIC ns>
//   painted <window id> <CLOCK_MONOTONIC ns>
// "painted" is the first moment after the map at which the middle of the window (the middle half of its
// width, the middle third of its height: where the start screen's mark, name and status sit, below any
// toolbar) holds at least kPaintedColours colours. An unpainted window shows one colour (a blank web view)
// or the root's two-colour weave; drawn text and images bring many. The window is read on each X damage
// report (Damage extension), so nothing polls; the reads cost the X server alike for every program.
// With MZ_LAUNCH_WATCH_DUMP=<folder>, the painted box is written there as <window id>.ppm to look at.
#include <xcb/damage.h>
#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <set>
#include <string>

namespace {

constexpr std::size_t kPaintedColours = 8;

long long now_ns()
{
    timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

template <class T> std::unique_ptr<T, decltype(&std::free)> owned(T* reply)
{
    return { reply, &std::free };
}

// True when the middle of the window shows the UI (see the top of the file).
bool shows_ui(xcb_connection_t* c, xcb_window_t window)
{
    auto geometry = owned(xcb_get_geometry_reply(c, xcb_get_geometry(c, window), nullptr));
    if (!geometry || geometry->width < 8 || geometry->height < 6)
        return false;
    const int x = geometry->width / 4, y = geometry->height / 3, w = geometry->width / 2, h = geometry->height / 3;
    auto image = owned(xcb_get_image_reply(c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, window, x, y, w, h, ~0u), nullptr));
    if (!image || image->depth < 24)
        return false;
    const auto* pixels = reinterpret_cast<const std::uint32_t*>(xcb_get_image_data(image.get()));
    const int count = xcb_get_image_data_length(image.get()) / 4;
    std::set<std::uint32_t> colours;
    for (int i = 0; i < count && colours.size() < kPaintedColours; ++i)
        colours.insert(pixels[i] & 0xFFFFFF);
    if (colours.size() < kPaintedColours)
        return false;
    if (const char* folder = std::getenv("MZ_LAUNCH_WATCH_DUMP")) {
        std::string path = std::string(folder) + "/" + std::to_string(window) + ".ppm";
        if (FILE* f = std::fopen(path.c_str(), "wb")) {
            std::fprintf(f, "P6 %d %d 255\n", w, count / w);
            for (int i = 0; i < count; ++i) {
                unsigned char rgb[3] = { static_cast<unsigned char>(pixels[i] >> 16), static_cast<unsigned char>(pixels[i] >> 8),
                    static_cast<unsigned char>(pixels[i]) };
                std::fwrite(rgb, 1, 3, f);
            }
            std::fclose(f);
        }
    }
    return true;
}

} // namespace

int main()
{
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(connection)) {
        std::fputs("launch_watch: cannot open the display\n", stderr);
        return 1;
    }
    const xcb_query_extension_reply_t* damage_extension = xcb_get_extension_data(connection, &xcb_damage_id);
    if (!damage_extension || !damage_extension->present) {
        std::fputs("launch_watch: the X server has no Damage extension\n", stderr);
        return 1;
    }
    auto version = owned(xcb_damage_query_version_reply(connection, xcb_damage_query_version(connection, 1, 1), nullptr));
    const std::uint8_t damage_notify = damage_extension->first_event + XCB_DAMAGE_NOTIFY;
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
    const std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    auto* error = xcb_request_check(connection,
        xcb_change_window_attributes_checked(connection, screen->root, XCB_CW_EVENT_MASK, &mask));
    if (error || !version) {
        std::free(error);
        std::fputs("launch_watch: cannot watch the root window\n", stderr);
        return 1;
    }
    std::puts("ready");
    std::fflush(stdout);
    std::map<xcb_window_t, xcb_damage_damage_t> waiting; // mapped, not yet painted
    auto painted = [&](xcb_window_t window) {
        std::printf("painted %u %lld\n", window, now_ns());
        std::fflush(stdout);
        xcb_damage_destroy(connection, waiting[window]);
        waiting.erase(window);
        xcb_flush(connection);
    };
    while (xcb_generic_event_t* event = xcb_wait_for_event(connection)) {
        auto owned_event = owned(event);
        const std::uint8_t type = event->response_type & 0x7f;
        if (type == XCB_MAP_NOTIFY) {
            const long long at = now_ns();
            auto* mapped = reinterpret_cast<xcb_map_notify_event_t*>(event);
            if (mapped->override_redirect)
                continue;
            std::printf("mapped %u %lld\n", mapped->window, at);
            std::fflush(stdout);
            if (waiting.contains(mapped->window))
                continue;
            xcb_damage_damage_t damage = xcb_generate_id(connection);
            xcb_damage_create(connection, damage, mapped->window, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
            waiting[mapped->window] = damage;
            if (shows_ui(connection, mapped->window))
                painted(mapped->window);
        } else if (type == damage_notify) {
            auto* damaged = reinterpret_cast<xcb_damage_notify_event_t*>(event);
            auto found = waiting.find(damaged->drawable);
            if (found == waiting.end())
                continue;
            // Re-arms the report before the read, so a draw during the read is reported again.
            xcb_damage_subtract(connection, found->second, XCB_NONE, XCB_NONE);
            if (shows_ui(connection, damaged->drawable))
                painted(damaged->drawable);
        } else if (type == XCB_DESTROY_NOTIFY) {
            waiting.erase(reinterpret_cast<xcb_destroy_notify_event_t*>(event)->window);
        }
    }
    return 0;
}
