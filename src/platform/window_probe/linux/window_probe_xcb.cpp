// Never Xlib here: its default error handler ends the process when a window vanishes mid-query.
#include "platform/window_probe/window_probe.hpp"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <xcb/xcb.h>

namespace mz::platform {
namespace {

class XcbWindowLister final : public WindowLister {
public:
    ~XcbWindowLister() override
    {
        if (m_connection)
            xcb_disconnect(m_connection);
    }

    std::optional<std::vector<TopLevelWindow>> list() override
    {
        std::lock_guard lock(m_mutex);
        if (!connect())
            return std::nullopt;
        std::vector<xcb_window_t> ids;
        if (!client_list(m_stacking_atom, ids, true) && !client_list(m_client_list_atom, ids, false) && !tree_children(ids)) {
            drop();
            return std::nullopt;
        }
        std::vector<TopLevelWindow> out;
        out.reserve(ids.size());
        for (auto id : ids) {
            // Ask all three facts at once; a window that vanished answers with errors and is skipped.
            auto attributes = xcb_get_window_attributes(m_connection, id);
            auto transient = xcb_get_property(m_connection, 0, id, XCB_ATOM_WM_TRANSIENT_FOR, XCB_ATOM_WINDOW, 0, 1);
            auto pid = xcb_get_property(m_connection, 0, id, m_pid_atom, XCB_ATOM_CARDINAL, 0, 1);
            auto wm_state = xcb_get_property(m_connection, 0, id, m_wm_state_atom, XCB_ATOM_ANY, 0, 1);
            auto net_state = xcb_get_property(m_connection, 0, id, m_net_wm_state_atom, XCB_ATOM_ATOM, 0, 64);
            auto* a = xcb_get_window_attributes_reply(m_connection, attributes, nullptr);
            auto* t = xcb_get_property_reply(m_connection, transient, nullptr);
            auto* p = xcb_get_property_reply(m_connection, pid, nullptr);
            auto* ws = xcb_get_property_reply(m_connection, wm_state, nullptr);
            auto* ns = xcb_get_property_reply(m_connection, net_state, nullptr);
            if (a) {
                TopLevelWindow w;
                w.id = id;
                w.visible = a->map_state == XCB_MAP_STATE_VIEWABLE;
                w.owned = t && xcb_get_property_value_length(t) >= 4
                    && *static_cast<xcb_window_t*>(xcb_get_property_value(t)) != XCB_NONE;
                if (p && xcb_get_property_value_length(p) >= 4)
                    w.pid = *static_cast<std::uint32_t*>(xcb_get_property_value(p));
                constexpr std::uint32_t kIconicState = 3;
                bool iconic = m_wm_state_atom != XCB_ATOM_NONE && ws && ws->format == 32 && xcb_get_property_value_length(ws) >= 4
                    && *static_cast<std::uint32_t*>(xcb_get_property_value(ws)) == kIconicState;
                bool hidden = false;
                if (m_hidden_atom != XCB_ATOM_NONE && ns && ns->format == 32) {
                    auto* atoms = static_cast<xcb_atom_t*>(xcb_get_property_value(ns));
                    hidden = std::find(atoms, atoms + xcb_get_property_value_length(ns) / 4, m_hidden_atom)
                        != atoms + xcb_get_property_value_length(ns) / 4;
                }
                w.minimized = iconic || hidden;
                out.push_back(w);
            }
            free(a);
            free(t);
            free(p);
            free(ws);
            free(ns);
        }
        if (xcb_connection_has_error(m_connection)) {
            drop();
            return std::nullopt;
        }
        return out;
    }

private:
    bool connect()
    {
        if (m_connection && !xcb_connection_has_error(m_connection))
            return true;
        drop();
        int screen_number = 0;
        m_connection = xcb_connect(nullptr, &screen_number);
        if (xcb_connection_has_error(m_connection)) {
            drop();
            return false;
        }
        auto it = xcb_setup_roots_iterator(xcb_get_setup(m_connection));
        for (int i = 0; i < screen_number && it.rem; ++i)
            xcb_screen_next(&it);
        if (!it.rem) {
            drop();
            return false;
        }
        m_root = it.data->root;
        m_client_list_atom = atom("_NET_CLIENT_LIST");
        m_stacking_atom = atom("_NET_CLIENT_LIST_STACKING");
        m_pid_atom = atom("_NET_WM_PID");
        m_wm_state_atom = atom("WM_STATE");
        m_net_wm_state_atom = atom("_NET_WM_STATE");
        m_hidden_atom = atom("_NET_WM_STATE_HIDDEN");
        return true;
    }

    xcb_atom_t atom(std::string_view name)
    {
        auto cookie = xcb_intern_atom(m_connection, 0, std::uint16_t(name.size()), name.data());
        auto* reply = xcb_intern_atom_reply(m_connection, cookie, nullptr);
        xcb_atom_t value = reply ? reply->atom : XCB_ATOM_NONE;
        free(reply);
        return value;
    }

    // A window list property of the root window; `bottom_first` lists are turned topmost first.
    bool client_list(xcb_atom_t list_atom, std::vector<xcb_window_t>& ids, bool bottom_first)
    {
        if (list_atom == XCB_ATOM_NONE)
            return false;
        auto cookie = xcb_get_property(m_connection, 0, m_root, list_atom, XCB_ATOM_WINDOW, 0, 4096);
        auto* reply = xcb_get_property_reply(m_connection, cookie, nullptr);
        bool found = reply && reply->type == XCB_ATOM_WINDOW && reply->format == 32;
        if (found) {
            auto* values = static_cast<xcb_window_t*>(xcb_get_property_value(reply));
            ids.assign(values, values + xcb_get_property_value_length(reply) / 4);
            if (bottom_first)
                std::reverse(ids.begin(), ids.end());
        }
        free(reply);
        return found;
    }

    bool tree_children(std::vector<xcb_window_t>& ids)
    {
        auto cookie = xcb_query_tree(m_connection, m_root);
        auto* reply = xcb_query_tree_reply(m_connection, cookie, nullptr);
        if (!reply)
            return false;
        auto* children = xcb_query_tree_children(reply);
        // Topmost first, like the desktop's own stacking order.
        ids.assign(children, children + xcb_query_tree_children_length(reply));
        std::reverse(ids.begin(), ids.end());
        free(reply);
        return true;
    }

    void drop()
    {
        if (m_connection)
            xcb_disconnect(m_connection);
        m_connection = nullptr;
    }

    std::mutex m_mutex;
    xcb_connection_t* m_connection = nullptr; // guarded by m_mutex
    xcb_window_t m_root = XCB_NONE;
    xcb_atom_t m_client_list_atom = XCB_ATOM_NONE;
    xcb_atom_t m_stacking_atom = XCB_ATOM_NONE;
    xcb_atom_t m_pid_atom = XCB_ATOM_NONE;
    xcb_atom_t m_wm_state_atom = XCB_ATOM_NONE;
    xcb_atom_t m_net_wm_state_atom = XCB_ATOM_NONE;
    xcb_atom_t m_hidden_atom = XCB_ATOM_NONE;
};

} // namespace

WindowLister& system_window_lister()
{
    static XcbWindowLister lister;
    return lister;
}

} // namespace mz::platform
