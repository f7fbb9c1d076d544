/*
 * Tracks where a captured X11 window's pixels can be read and copies them into an MIT-SHM segment.
 * begin() selects events on the window, its ancestors and the root, reads compositor, bypass and
 * viewability state, and makes the first choice. note() only turns each event into "unknown" flags
 * and a dirty mark. settle() re-reads just what those flags name and calls choose(), which picks
 * Screen, Compositor, Redirected or None. copy() runs copy_once(), and when the choice proved
 * stale it settles again and retries once; the capture session drives all of this from its source
 * thread, after begin().
 */
#include "platform/capture/linux/x11_window_source.hpp"

#include <xcb/composite.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

namespace mz::platform::capture::linux_impl {

namespace {

// xcb replies are malloc'd, so this deleter hands them to std::free; a Reply frees its reply on
// every return path.
struct FreeReply {
    void operator()(void* p) const { std::free(p); }
};
template <typename T> using Reply = std::unique_ptr<T, FreeReply>;

xcb_atom_t intern(xcb_connection_t* c, const std::string& name)
{
    Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(c,
        xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.c_str()), nullptr));
    // A missing reply gives XCB_NONE, so a later comparison against this atom finds no match.
    return reply ? reply->atom : XCB_NONE;
}

Reply<xcb_query_tree_reply_t> query_tree(xcb_connection_t* c, xcb_window_t window)
{
    // No error pointer is passed: a failed request just yields a null Reply, which callers treat
    // as "unknown".
    return Reply<xcb_query_tree_reply_t>(xcb_query_tree_reply(c, xcb_query_tree(c, window), nullptr));
}

Reply<xcb_get_geometry_reply_t> geometry_of(xcb_connection_t* c, xcb_drawable_t drawable)
{
    return Reply<xcb_get_geometry_reply_t>(xcb_get_geometry_reply(c, xcb_get_geometry(c, drawable), nullptr));
}

// Errors that say the chosen source has no such content right now (window gone, unmapped, off screen,
// pixmap no longer there), as opposed to a broken connection or buffer.
bool content_gone(std::uint8_t x_error)
{
    // Core protocol error codes. BadMatch is what GetImage gives for a window that is unmapped or
    // not wholly on screen, so it too means a stale choice rather than a broken connection.
    enum : std::uint8_t { BadWindow = 3, BadPixmap = 4, BadMatch = 8, BadDrawable = 9 };
    return x_error == BadWindow || x_error == BadPixmap || x_error == BadMatch || x_error == BadDrawable;
}

// A window's outer rectangle (border included) in its parent's coordinates.
struct Rect {
    std::int32_t x = 0, y = 0, w = 0, h = 0;
};

Rect outer_rect(const xcb_get_geometry_reply_t& g)
{
    // GetGeometry's x and y already name the outer corner, so only the size grows: 100x50 with a
    // 2-pixel border gives 104x54.
    return { g.x, g.y, g.width + 2 * g.border_width, g.height + 2 * g.border_width };
}

bool intersects(const Rect& a, const Rect& b)
{
    // Half-open ranges: rectangles that only share an edge do not intersect (x 0 width 10 against
    // x 10 gives 10 < 10, false).
    return a.x < b.x + b.w && b.x < a.x + a.w && a.y < b.y + b.h && b.y < a.y + a.h;
}

bool inside(const Rect& r, std::int32_t width, std::int32_t height)
{
    // Checked against the parent's inside: for a parent 800 wide, a rect at x 790 and width 20
    // ends at 810 and is not inside.
    return r.x >= 0 && r.y >= 0 && r.x + r.w <= width && r.y + r.h <= height;
}

} // namespace

X11WindowSource::X11WindowSource(std::shared_ptr<XConnection> conn, xcb_window_t window)
    : m_conn(std::move(conn))
    , m_window(window)
{
}

X11WindowSource::~X11WindowSource() = default;

std::expected<void, CaptureError> X11WindowSource::begin()
{
    xcb_connection_t* c = m_conn->c;
    xcb_generic_error_t* error = nullptr;
    // An error pointer is passed here so that a bad window is reported with its own X error code,
    // not as a connection failure.
    Reply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(c, xcb_get_geometry(c, m_window), &error));
    if (!geometry) {
        CaptureError e = error ? error_from_x_error(error->error_code, "GetGeometry") : connection_error(c);
        std::free(error);
        return std::unexpected(e);
    }
    m_root = geometry->root;
    m_size = FrameSize { geometry->width, geometry->height };
    m_border = geometry->border_width;
    int screen = 0;
    // The screen index is the position of our root among the setup's roots; it names the
    // _NET_WM_CM_Sn selection whose owner is the running compositor.
    for (auto it = xcb_setup_roots_iterator(xcb_get_setup(c)); it.rem && it.data->root != m_root; xcb_screen_next(&it))
        ++screen;
    m_cm_selection = intern(c, "_NET_WM_CM_S" + std::to_string(screen));
    m_bypass_atom = intern(c, "_NET_WM_BYPASS_COMPOSITOR");

    // Events first, state after: a change in between arrives as an event and is judged again.
    const std::uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_VISIBILITY_CHANGE | XCB_EVENT_MASK_PROPERTY_CHANGE;
    // The only checked selection here: a window that cannot take the mask ends begin() with its
    // error.
    if (auto ok = check(c, xcb_change_window_attributes_checked(c, m_window, XCB_CW_EVENT_MASK, &mask), "ChangeWindowAttributes"); !ok)
        return ok;
    // Windows mapped, moved or restacked over ours (the stacking decides while we redirect).
    const std::uint32_t root_mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(c, m_root, XCB_CW_EVENT_MASK, &root_mask);
    watch_ancestors();
    xcb_xfixes_select_selection_input(c, m_root, m_cm_selection,
        XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER | XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY
            | XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE);
    // XFixes selection events arrive numbered from the extension's first event; note() compares
    // against this number.
    m_selection_event = xcb_get_extension_data(c, &xcb_xfixes_id)->first_event + XCB_XFIXES_SELECTION_NOTIFY;

    refresh_compositor();
    refresh_bypass();
    refresh_viewable();
    if (!m_viewable)
        return std::unexpected(CaptureError { kCodeInvalidArg, "the window is not viewable" });
    // No VisibilityNotify has arrived yet, so choose() judges cover from the stacking this first
    // time.
    m_cover_unknown = true;
    return choose();
}

bool X11WindowSource::note(const xcb_generic_event_t& event)
{
    // The top bit marks events sent by another client; it is masked off so they match too.
    const std::uint8_t type = event.response_type & 0x7F;
    switch (type) {
    case XCB_VISIBILITY_NOTIFY: {
        const auto& v = reinterpret_cast<const xcb_visibility_notify_event_t&>(event);
        // Only true while the window itself is drawn on the screen.
        if (v.window == m_window && !m_redirected && !m_compositor) {
            // Any partial or full obscuring counts as covered, since the screen then lacks part of
            // the window.
            m_covered = v.state != XCB_VISIBILITY_UNOBSCURED;
            m_cover_unknown = false;
            m_dirty = true;
        }
        return false;
    }
    case XCB_CONFIGURE_NOTIFY: {
        const auto& cfg = reinterpret_cast<const xcb_configure_notify_event_t&>(event);
        // Any configure among the watched windows may change what lies above ours.
        m_stacking_changed = m_dirty = true;
        // Moves inside a window manager's frame shift where ours lies in a compositor's pixmap.
        if (cfg.window == m_window || cfg.event != m_root)
            m_target_unknown = true;
        if (cfg.window != m_window)
            return false;
        // The border is kept even when the size is unchanged: copies from our own pixmap start at
        // the border offset.
        m_border = cfg.border_width;
        const FrameSize size { cfg.width, cfg.height };
        if (size == m_size)
            return false;
        m_size = size;
        // True only for our own window's new size; every other case just leaves flags for
        // settle().
        return true;
    }
    case XCB_MAP_NOTIFY:
    case XCB_UNMAP_NOTIFY: m_stacking_changed = m_dirty = m_viewable_unknown = m_target_unknown = true; return false;
    case XCB_REPARENT_NOTIFY:
        m_stacking_changed = m_dirty = m_viewable_unknown = m_target_unknown = true;
        if (reinterpret_cast<const xcb_reparent_notify_event_t&>(event).window == m_window)
            m_ancestors_changed = true;
        return false;
    case XCB_CIRCULATE_NOTIFY:
    case XCB_GRAVITY_NOTIFY:
    case XCB_DESTROY_NOTIFY: m_stacking_changed = m_dirty = true; return false;
    case XCB_PROPERTY_NOTIFY: {
        const auto& p = reinterpret_cast<const xcb_property_notify_event_t&>(event);
        if (p.window == m_window && p.atom == m_bypass_atom)
            m_bypass_unknown = m_dirty = true;
        return false;
    }
    default:
        // Ownership of the compositor selection changed: a compositor started or stopped, so both
        // its presence and its pixmap target must be re-read.
        if (type == m_selection_event && reinterpret_cast<const xcb_xfixes_selection_notify_event_t&>(event).selection == m_cm_selection)
            m_compositor_unknown = m_target_unknown = m_dirty = true;
        return false;
    }
}

bool X11WindowSource::settle()
{
    // Nothing is asked of the server unless an event marked something unknown.
    if (!m_dirty)
        return false;
    m_dirty = false;
    if (m_compositor_unknown)
        refresh_compositor();
    if (m_bypass_unknown)
        refresh_bypass();
    if (m_ancestors_changed)
        watch_ancestors();
    if (m_viewable_unknown)
        refresh_viewable();
    const SourceMode before = m_mode;
    // A failed redirect is only logged: choose() has already fallen back to Screen.
    if (auto chosen = choose(); !chosen)
        std::fprintf(stderr, "[wgc-capture] redirecting the covered window failed: %s\n", chosen.error().describe().c_str());
    // A changed mode is reported so the caller treats the new source as a frame of its own.
    return m_mode != before;
}

std::expected<void, CaptureError> X11WindowSource::choose()
{
    if (!m_viewable) {
        m_mode = SourceMode::None;
        // Visibility state from before unmapping is no longer trusted once the window is mapped
        // again.
        m_cover_unknown = true; // no VisibilityNotify while unmapped
        return set_redirected(false);
    }
    if (m_compositor || m_bypass) {
        // Never redirect over a compositor's own choice (it unredirects fullscreen games on purpose)
        // nor a window that asks to bypass compositing.
        auto undone = set_redirected(false);
        if (!m_compositor) {
            m_mode = SourceMode::Screen;
        } else if (m_target_unknown || (m_mode != SourceMode::Compositor && m_mode != SourceMode::Screen)) {
            m_mode = find_compositor_target() ? SourceMode::Compositor : SourceMode::Screen;
            m_target_unknown = false;
        }
        // While a compositor runs, VisibilityNotify is ignored, so cover must be judged afresh
        // once it stops.
        if (m_compositor)
            m_cover_unknown = true;
        return undone;
    }
    // While we redirect, note() ignores VisibilityNotify, so a stacking change re-judges cover
    // from the window tree instead.
    if (m_cover_unknown || (m_redirected && m_stacking_changed))
        m_covered = covered_by_stacking();
    m_cover_unknown = false;
    m_stacking_changed = false;
    if (auto set = set_redirected(m_covered); !set) {
        m_mode = SourceMode::Screen;
        return set;
    }
    m_mode = m_covered ? SourceMode::Redirected : SourceMode::Screen;
    return {};
}

std::expected<void, CaptureError> X11WindowSource::set_redirected(bool on)
{
    if (on == m_redirected)
        return {};
    xcb_connection_t* c = m_conn->c;
    if (on) {
        // AUTOMATIC redirection keeps the server drawing the window on screen itself; the request
        // is checked so that a refusal leaves m_redirected unchanged.
        if (auto ok = check(c, xcb_composite_redirect_window_checked(c, m_window, XCB_COMPOSITE_REDIRECT_AUTOMATIC),
                "CompositeRedirectWindow");
            !ok)
            return ok;
    } else {
        xcb_composite_unredirect_window(c, m_window, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
        // Flushed at once so the window returns to the screen without waiting for the next
        // request.
        xcb_flush(c);
    }
    m_redirected = on;
    return {};
}

void X11WindowSource::release()
{
    (void)set_redirected(false);
}

bool X11WindowSource::find_compositor_target()
{
    // A compositor redirects top-level windows: ours, or the frame a window manager put around it.
    xcb_connection_t* c = m_conn->c;
    // Walks from our window up towards the root; the first window whose pixmap can be named is the
    // one the compositor redirects.
    for (xcb_window_t holder = m_window; holder != XCB_NONE && holder != m_root;) {
        const xcb_pixmap_t probe = xcb_generate_id(c);
        if (check(c, xcb_composite_name_window_pixmap_checked(c, holder, probe), "CompositeNameWindowPixmap")) {
            // The probe pixmap only tests naming; copy_once() names a fresh one for each copy.
            xcb_free_pixmap(c, probe);
            Reply<xcb_translate_coordinates_reply_t> at(xcb_translate_coordinates_reply(c,
                xcb_translate_coordinates(c, m_window, holder, 0, 0), nullptr));
            auto holder_geometry = geometry_of(c, holder);
            if (!at || !holder_geometry)
                return false;
            // The pixmap starts at the holder's outer corner, its border included.
            m_target = holder;
            // Our origin in holder coordinates plus the holder's border: at (5,24) in a frame with
            // a 1-pixel border the copy starts at (6,25).
            m_target_x = static_cast<std::int16_t>(at->dst_x + holder_geometry->border_width);
            m_target_y = static_cast<std::int16_t>(at->dst_y + holder_geometry->border_width);
            return true;
        }
        auto tree = query_tree(c, holder);
        // A failed tree query ends the walk with no target.
        holder = tree ? tree->parent : XCB_NONE;
    }
    return false;
}

bool X11WindowSource::covered_by_stacking()
{
    // What VisibilityNotify would say, judged from the windows stacked above ours and above each of its
    // ancestors, and from the edges of each parent and the screen. Errs towards covered: shapes are
    // not looked at, any overlap counts.
    xcb_connection_t* c = m_conn->c;
    auto own = geometry_of(c, m_window);
    auto up = query_tree(c, m_window);
    if (!own || !up)
        return true;
    Rect rect = outer_rect(*own);
    // Each round looks at the siblings above `child` within `parent`, then climbs one level,
    // carrying rect into the parent's coordinates.
    for (xcb_window_t child = m_window, parent = up->parent; parent != XCB_NONE;) {
        auto level = query_tree(c, parent);
        auto parent_geometry = geometry_of(c, parent);
        if (!level || !parent_geometry)
            return true;
        // Children come bottom to top: every one after ours is stacked above it.
        const xcb_window_t* children = xcb_query_tree_children(level.get());
        const int count = xcb_query_tree_children_length(level.get());
        int ours = 0;
        // If our window is not among the children, ours ends at count and no sibling is counted as
        // above it.
        while (ours < count && children[ours] != child)
            ++ours;
        std::vector<xcb_get_window_attributes_cookie_t> attributes;
        std::vector<xcb_get_geometry_cookie_t> geometries;
        // All requests go out before any reply is read: one round trip per level, not two per
        // sibling.
        for (int i = ours + 1; i < count; ++i) {
            attributes.push_back(xcb_get_window_attributes(c, children[i]));
            geometries.push_back(xcb_get_geometry(c, children[i]));
        }
        bool covered = false;
        for (std::size_t i = 0; i < attributes.size(); ++i) {
            Reply<xcb_get_window_attributes_reply_t> a(xcb_get_window_attributes_reply(c, attributes[i], nullptr));
            Reply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(c, geometries[i], nullptr));
            // Only viewable InputOutput windows draw; InputOnly windows and unmapped ones cover
            // nothing.
            if (a && g && a->map_state == XCB_MAP_STATE_VIEWABLE && a->_class == XCB_WINDOW_CLASS_INPUT_OUTPUT
                && intersects(rect, outer_rect(*g)))
                covered = true;
        }
        if (covered || !inside(rect, parent_geometry->width, parent_geometry->height))
            return true;
        if (parent == m_root)
            return false;
        // Moves rect into the grandparent's coordinates: rect (10,10) in a frame at (100,50) with
        // border 1 becomes (111,61).
        rect.x += parent_geometry->x + parent_geometry->border_width;
        rect.y += parent_geometry->y + parent_geometry->border_width;
        child = parent;
        parent = level->parent;
    }
    // A tree that ends without reaching our root counts as covered.
    return true;
}

void X11WindowSource::watch_ancestors()
{
    // A window manager's frame moving, unmapping or restacking changes what covers ours.
    m_ancestors_changed = false;
    xcb_connection_t* c = m_conn->c;
    const std::uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    // Stops below the root, whose mask begin() sets; the requests are unchecked, so an ancestor
    // that is already gone is simply passed over.
    for (auto tree = query_tree(c, m_window); tree && tree->parent != XCB_NONE && tree->parent != m_root;) {
        const xcb_window_t parent = tree->parent;
        xcb_change_window_attributes(c, parent, XCB_CW_EVENT_MASK, &mask);
        tree = query_tree(c, parent);
    }
}

void X11WindowSource::refresh_viewable()
{
    m_viewable_unknown = false;
    xcb_connection_t* c = m_conn->c;
    Reply<xcb_get_window_attributes_reply_t> attributes(xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, m_window),
        nullptr));
    m_viewable = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
}

void X11WindowSource::refresh_bypass()
{
    m_bypass_unknown = false;
    xcb_connection_t* c = m_conn->c;
    Reply<xcb_get_property_reply_t> property(xcb_get_property_reply(c,
        xcb_get_property(c, 0, m_window, m_bypass_atom, XCB_ATOM_CARDINAL, 0, 1), nullptr));
    // 1 asks to be unredirected; 2 asks to stay composited, 0 is no preference.
    m_bypass = property && property->format == 32 && xcb_get_property_value_length(property.get()) >= 4
        && *static_cast<const std::uint32_t*>(xcb_get_property_value(property.get())) == 1;
}

void X11WindowSource::refresh_compositor()
{
    m_compositor_unknown = false;
    xcb_connection_t* c = m_conn->c;
    Reply<xcb_get_selection_owner_reply_t> owner(xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, m_cm_selection), nullptr));
    const bool running = owner && owner->owner != XCB_NONE;
    // Visibility learned with or without a compositor does not carry over to the other case, so
    // cover is judged again.
    if (running != m_compositor)
        m_cover_unknown = true;
    m_compositor = running;
}

std::expected<void, AgileError> X11WindowSource::copy(xcb_shm_seg_t segment, std::uint8_t* data, FrameSize size)
{
    // At most two attempts: a second stale failure gives up with NoFreeBuffer.
    for (int attempt = 0;; ++attempt) {
        auto copied = copy_once(segment, size);
        if (copied)
            return {};
        // Anything but a stale choice (a broken connection or buffer) fails the frame at once.
        if (!copied.error().choice_stale)
            return std::unexpected(AgileError { AgileError::Kind::Failed, copied.error().error });
        if (attempt == 1)
            return std::unexpected(AgileError { AgileError::Kind::NoFreeBuffer, {} });
        // The events saying why have not been read yet. A window smaller than the frame was resized:
        // the frame keeps its size (pacing has judged it), with what is left of the window.
        if (auto now = geometry_of(m_conn->c, m_window); now && (now->width < size.width || now->height < size.height)) {
            // Only the part the window still has is copied: for an 800x600 frame and a 640x600
            // window that is 640x600.
            const FrameSize part { std::min<std::uint32_t>(now->width, size.width), std::min<std::uint32_t>(now->height, size.height) };
            if (part.width == 0 || part.height == 0 || !copy_once(segment, part))
                return std::unexpected(AgileError { AgileError::Kind::NoFreeBuffer, {} });
            const std::size_t row = std::size_t(part.width) * 4, stride = std::size_t(size.width) * 4;
            // The copy lands packed at 640*4 = 2560 bytes per row; spreading rows to the 3200-byte
            // stride from the bottom up moves each row before an earlier one can overwrite it, and
            // the right 640 bytes of each row are zeroed.
            for (std::uint32_t y = part.height; y-- > 0;) {
                std::memmove(data + y * stride, data + y * row, row);
                std::memset(data + y * stride + row, 0, stride - row);
            }
            // Rows below the window's remaining height are zeroed; for a window that kept its full
            // height this clears nothing.
            std::memset(data + part.height * stride, 0, (size.height - part.height) * stride);
            return {};
        }
        // An uncovered window the server refuses to copy is not wholly on the screen: it counts as
        // covered until the stacking says otherwise.
        if (m_mode == SourceMode::Screen)
            m_covered = true;
        // The cause is not known yet, so everything that could have changed is re-read before the
        // retry uses the new mode.
        m_viewable_unknown = m_compositor_unknown = m_target_unknown = m_dirty = true;
        settle();
        if (m_mode == SourceMode::None)
            return std::unexpected(AgileError { AgileError::Kind::NoFreeBuffer, {} });
    }
}

std::expected<void, X11WindowSource::CopyFailure> X11WindowSource::copy_once(xcb_shm_seg_t segment, FrameSize size)
{
    xcb_connection_t* c = m_conn->c;
    if (m_mode == SourceMode::None)
        return std::unexpected(CopyFailure { CaptureError { kCodeInvalidArg, "the window is not viewable" }, true });
    xcb_drawable_t drawable = m_window;
    std::int16_t x = 0, y = 0;
    xcb_pixmap_t named = XCB_NONE;
    xcb_void_cookie_t naming {};
    if (m_mode != SourceMode::Screen) {
        // Named for each copy: the server gives a redirected window a new pixmap whenever it is
        // mapped or resized, and a compositor may unredirect it at any time.
        const bool own = m_mode == SourceMode::Redirected;
        named = xcb_generate_id(c);
        naming = xcb_composite_name_window_pixmap_checked(c, own ? m_window : m_target, named);
        drawable = named;
        // Our own redirected pixmap includes the border, so the copy skips it; a compositor target
        // uses the offset found by find_compositor_target().
        x = own ? static_cast<std::int16_t>(m_border) : m_target_x;
        y = own ? static_cast<std::int16_t>(m_border) : m_target_y;
    }
    xcb_generic_error_t* error = nullptr;
    // All planes in Z format, written at offset 0 of the segment.
    const auto cookie = xcb_shm_get_image(c, drawable, x, y, static_cast<std::uint16_t>(size.width),
        static_cast<std::uint16_t>(size.height), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, segment, 0);
    Reply<xcb_shm_get_image_reply_t> reply(xcb_shm_get_image_reply(c, cookie, &error));
    std::uint8_t naming_error = 0;
    if (named != XCB_NONE) {
        // Answered already: the image's reply came after it.
        if (xcb_generic_error_t* e = xcb_request_check(c, naming)) {
            naming_error = e->error_code;
            std::free(e);
        } else {
            // The pixmap is freed only when naming succeeded; a failed naming left none behind.
            xcb_free_pixmap(c, named);
        }
    }
    // A naming error comes first, since GetImage on a pixmap that was never named fails only as a
    // consequence of it.
    const std::uint8_t code = naming_error ? naming_error : error ? error->error_code : 0;
    std::free(error);
    if (reply && !code)
        return {};
    if (!code)
        return std::unexpected(CopyFailure { connection_error(c), false });
    return std::unexpected(CopyFailure { error_from_x_error(code, naming_error ? "CompositeNameWindowPixmap" : "ShmGetImage"),
        content_gone(code) });
}

} // namespace mz::platform::capture::linux_impl
