#pragma once
// Where a captured window's pixels are copied from, chosen so that capture costs the game's X server
// no more than a screen grabber:
//  - Compositor: a compositing manager redirects the window (or the frame around it): its pixmap holds
//    the content anyway, naming it is free.
//  - Screen: no compositor and nothing covers the window: its area is copied as the server shows it.
//    Also where a compositor has unredirected the window (a fullscreen game) or the window asks to
//    bypass compositing (_NET_WM_BYPASS_COMPOSITOR = 1): redirecting would undo what the game or the
//    compositor chose for speed, so what a cover hides of such a window comes out black (the server
//    blanks the parts of a window it does not show).
//  - Redirected: no compositor and the window is covered (or partly off screen): our own automatic
//    redirect keeps its content whole, and is undone as soon as nothing covers it any more.
//  - None: the window is not viewable (minimised); nothing to copy until it is shown again.
// VisibilityNotify tells when an unredirected window gets covered; once redirected the server reports
// it unobscured whatever covers it, so from then on the stacking of the windows above it decides.
// Everything here runs on the capture source's thread.
#include "platform/capture/linux/x11_connection.hpp"

#include <xcb/shm.h>

#include <memory>

namespace mz::platform::capture::linux_impl {

enum class SourceMode { None, Screen, Compositor, Redirected };

class X11WindowSource {
public:
    X11WindowSource(std::shared_ptr<XConnection> conn, xcb_window_t window);
    ~X11WindowSource();
    X11WindowSource(const X11WindowSource&) = delete;
    X11WindowSource& operator=(const X11WindowSource&) = delete;

    // Selects the events that move the choice, learns the window's state and takes the first mode.
    // Fails when the window is not viewable or the first mode cannot be set up.
    std::expected<void, CaptureError> begin();

    // Takes in one event of the connection. True when the window's content size changed.
    bool note(const xcb_generic_event_t& event);

    // Chooses again after the events noted since the last call. True when the mode changed.
    bool settle();

    // Copies the window's content of `size` from the current mode's source into a shared-memory
    // segment (mapped at `data`, rows of size.width * 4 bytes). A copy that fails because the choice
    // no longer holds (the window went off screen, was unmapped or unredirected meanwhile) is retried
    // once in the mode chosen anew; a window that shrank meanwhile gives what is left of it, black
    // beyond. An error of kind NoFreeBuffer means the window has no content to give right now: the
    // frame is lost.
    std::expected<void, AgileError> copy(xcb_shm_seg_t segment, std::uint8_t* data, FrameSize size);

    SourceMode mode() const { return m_mode; }
    FrameSize size() const { return m_size; }

    // Undoes our redirect, if any.
    void release();

private:
    struct CopyFailure {
        CaptureError error;
        bool choice_stale = false; // the source is gone for now, choosing again may help
    };
    std::expected<void, CopyFailure> copy_once(xcb_shm_seg_t segment, FrameSize size);
    std::expected<void, CaptureError> choose();
    std::expected<void, CaptureError> set_redirected(bool on);
    bool find_compositor_target();
    bool covered_by_stacking();
    void watch_ancestors();
    void refresh_viewable();
    void refresh_bypass();
    void refresh_compositor();

    std::shared_ptr<XConnection> m_conn;
    const xcb_window_t m_window;
    xcb_window_t m_root = XCB_NONE;
    xcb_atom_t m_cm_selection = XCB_NONE; // _NET_WM_CM_S<screen>
    xcb_atom_t m_bypass_atom = XCB_NONE; // _NET_WM_BYPASS_COMPOSITOR
    std::uint8_t m_selection_event = 0;

    FrameSize m_size;
    std::uint16_t m_border = 0;
    SourceMode m_mode = SourceMode::None;
    bool m_redirected = false; // our own automatic redirect is in place
    xcb_window_t m_target = XCB_NONE; // Compositor: the redirected window holding ours
    std::int16_t m_target_x = 0, m_target_y = 0; // where our content starts in its pixmap

    bool m_viewable = false;
    bool m_compositor = false;
    bool m_bypass = false;
    bool m_covered = false;

    bool m_dirty = false; // something below changed since the last choice
    bool m_stacking_changed = false; // a window moved, was mapped, unmapped or restacked
    bool m_cover_unknown = true; // VisibilityNotify has not been telling (redirected, compositor)
    bool m_viewable_unknown = false;
    bool m_bypass_unknown = false;
    bool m_compositor_unknown = false;
    bool m_ancestors_changed = false;
    bool m_target_unknown = true; // where a compositor keeps our content is to be found again
};

} // namespace mz::platform::capture::linux_impl
