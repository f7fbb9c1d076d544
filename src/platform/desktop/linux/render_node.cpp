/*
 * Picks the web view's compositing: an "on" or "off" override wins, otherwise a folder entry whose
 * name starts with "renderD" leaves it to WebKit, and no such entry turns it off.
 */
#include "platform/desktop/linux/render_node.hpp"

namespace mz::desktop {

bool has_render_node(const std::filesystem::path& dri_dir)
{
    std::error_code ec;
    // An error opening or reading the folder sets `ec` and ends the loop, so a missing or
    // unreadable folder counts as having no render node.
    for (std::filesystem::directory_iterator it(dri_dir, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename().string().starts_with("renderD"))
            return true;
    return false;
}

Compositing compositing_for(const std::filesystem::path& dri_dir, std::string_view forced)
{
    if (forced == "on")
        return Compositing::Always;
    if (forced == "off")
        return Compositing::Never;
    return has_render_node(dri_dir) ? Compositing::AsWebKitDecides : Compositing::Never;
}

} // namespace mz::desktop
