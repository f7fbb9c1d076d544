#pragma once
// Top-level windows of the desktop, for finding the game's window, topmost first: the window manager's
// stacking list (_NET_CLIENT_LIST_STACKING), else its client list (_NET_CLIENT_LIST) in its order, or the
// root window's children when no window manager runs.
#include <cstdint>
#include <optional>
#include <vector>

namespace mz::platform {

struct TopLevelWindow {
    std::uint64_t id = 0; // the X window id (the capture's window handle)
    bool visible = false; // mapped and viewable
    bool owned = false; // has WM_TRANSIENT_FOR (a dialog of another window)
    std::optional<std::int64_t> pid; // _NET_WM_PID, when the client set it
    bool minimized = false; // iconified: WM_STATE IconicState or _NET_WM_STATE_HIDDEN

    bool operator==(const TopLevelWindow&) const = default;
};

class WindowLister {
public:
    virtual ~WindowLister() = default;
    // nullopt when the display cannot be reached. Thread-safe.
    virtual std::optional<std::vector<TopLevelWindow>> list() = 0;
};

// XCB on $DISPLAY; connects on first use and again after the connection broke.
WindowLister& system_window_lister();

} // namespace mz::platform
