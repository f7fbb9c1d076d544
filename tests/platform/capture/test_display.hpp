#pragma once
// A display connection of the test's own: windows that cover the game or frame it as a window manager
// would, a stand-in compositing manager, and what the server says about a window's redirection.
#include <xcb/composite.h>
#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace mz::test {

class TestDisplay {
public:
    TestDisplay()
    {
        for (int attempt = 0; attempt < 20; ++attempt) { // a busy server may refuse for a moment
            m_c = xcb_connect(nullptr, nullptr);
            if (!xcb_connection_has_error(m_c))
                break;
            xcb_disconnect(m_c);
            m_c = nullptr;
            usleep(50'000);
        }
        if (!m_c)
            return;
        m_screen = xcb_setup_roots_iterator(xcb_get_setup(m_c)).data;
        auto version = xcb_composite_query_version_reply(m_c, xcb_composite_query_version(m_c, 0, 4), nullptr);
        std::free(version);
    }
    ~TestDisplay()
    {
        if (m_c)
            xcb_disconnect(m_c); // a compositor's redirects and selection end with it
    }
    TestDisplay(const TestDisplay&) = delete;
    TestDisplay& operator=(const TestDisplay&) = delete;

    bool ok() const { return m_c != nullptr; }
    xcb_window_t root() const { return m_screen->root; }

    // An unmapped window of one colour (0xRRGGBB).
    xcb_window_t create_window(int x, int y, int width, int height, std::uint32_t rgb, xcb_window_t parent = 0, int border = 0)
    {
        const xcb_window_t window = xcb_generate_id(m_c);
        const std::uint32_t values[] = { rgb, rgb };
        xcb_create_window(m_c, m_screen->root_depth, window, parent ? parent : root(), static_cast<std::int16_t>(x),
            static_cast<std::int16_t>(y), static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height),
            static_cast<std::uint16_t>(border), XCB_WINDOW_CLASS_INPUT_OUTPUT, m_screen->root_visual,
            XCB_CW_BACK_PIXEL | XCB_CW_BORDER_PIXEL, values);
        sync();
        return window;
    }
    // A mapped window of one colour over whatever lies there.
    xcb_window_t cover(int x, int y, int width, int height, std::uint32_t rgb)
    {
        const xcb_window_t window = create_window(x, y, width, height, rgb);
        map(window);
        return window;
    }
    void map(xcb_window_t window)
    {
        xcb_map_window(m_c, window);
        sync();
    }
    void unmap(xcb_window_t window)
    {
        xcb_unmap_window(m_c, window);
        sync();
    }
    void destroy(xcb_window_t window)
    {
        xcb_destroy_window(m_c, window);
        sync();
    }
    void move(xcb_window_t window, int x, int y)
    {
        const std::uint32_t at[] = { static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y) };
        xcb_configure_window(m_c, window, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, at);
        sync();
    }
    void reparent(xcb_window_t window, xcb_window_t parent, int x, int y)
    {
        xcb_reparent_window(m_c, window, parent, static_cast<std::int16_t>(x), static_cast<std::int16_t>(y));
        sync();
    }
    void set_cardinal(xcb_window_t window, const char* name, std::uint32_t value)
    {
        xcb_change_property(m_c, XCB_PROP_MODE_REPLACE, window, atom(name), XCB_ATOM_CARDINAL, 32, 1, &value);
        sync();
    }

    // Whether anyone keeps the window's content off screen: the server names a pixmap only for a
    // redirected window.
    bool redirected(xcb_window_t window)
    {
        const xcb_pixmap_t pixmap = xcb_generate_id(m_c);
        xcb_generic_error_t* error = xcb_request_check(m_c, xcb_composite_name_window_pixmap_checked(m_c, window, pixmap));
        if (error) {
            std::free(error);
            return false;
        }
        xcb_free_pixmap(m_c, pixmap);
        sync();
        return true;
    }
    bool viewable(xcb_window_t window)
    {
        auto attributes = xcb_get_window_attributes_reply(m_c, xcb_get_window_attributes(m_c, window), nullptr);
        const bool viewable = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
        std::free(attributes);
        return viewable;
    }

    // What a compositing manager does: owns the screen's compositing selection and redirects windows
    // to draw them itself (this one draws nothing).
    void become_compositor()
    {
        const xcb_window_t owner = create_window(0, 0, 1, 1, 0);
        xcb_set_selection_owner(m_c, owner, atom("_NET_WM_CM_S0"), XCB_CURRENT_TIME);
        sync();
    }
    void redirect(xcb_window_t window)
    {
        xcb_composite_redirect_window(m_c, window, XCB_COMPOSITE_REDIRECT_MANUAL);
        sync();
    }
    // What a compositor does for a fullscreen game: lets it draw on the screen directly.
    void unredirect(xcb_window_t window)
    {
        xcb_composite_unredirect_window(m_c, window, XCB_COMPOSITE_REDIRECT_MANUAL);
        sync();
    }

    void sync() { std::free(xcb_get_input_focus_reply(m_c, xcb_get_input_focus(m_c), nullptr)); }

private:
    xcb_atom_t atom(const char* name)
    {
        auto reply = xcb_intern_atom_reply(m_c, xcb_intern_atom(m_c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
        const xcb_atom_t a = reply ? reply->atom : XCB_NONE;
        std::free(reply);
        return a;
    }

    xcb_connection_t* m_c = nullptr;
    xcb_screen_t* m_screen = nullptr;
};

} // namespace mz::test
