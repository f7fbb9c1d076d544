/*
 * Holds the plugin access rules for the web UI. check_plugin_command admits a call only when its
 * key is in the sorted kAllowed table, or is the one extra media key, and it comes from window
 * "main" on the application's own origin; is_trusted_command_sender applies the matching test to a
 * sender's web view, frame and origin; opener_url_allowed checks a URL against five scheme
 * prefixes. All checks compare bytes exactly, apart from the scheme match, which ignores case in
 * the URL.
 */
#include "app_config/permissions.hpp"

#include <algorithm>
#include <array>

namespace mz::app_config {
namespace {

// std::binary_search below needs this list in ascending byte order, so a new key must go in its
// sorted place and the array size must grow with it.
constexpr std::array<std::string_view, 108> kAllowed = {
    "plugin:app|bundle_type",
    "plugin:app|identifier",
    "plugin:app|name",
    "plugin:app|register_listener",
    "plugin:app|remove_listener",
    "plugin:app|supports_multiple_windows",
    "plugin:app|tauri_version",
    "plugin:app|version",
    "plugin:deep-link|get_current",
    "plugin:dialog|open",
    "plugin:dialog|save",
    "plugin:event|emit",
    "plugin:event|emit_to",
    "plugin:event|listen",
    "plugin:event|unlisten",
    "plugin:image|from_bytes",
    "plugin:image|from_path",
    "plugin:image|new",
    "plugin:image|rgba",
    "plugin:image|size",
    "plugin:menu|append",
    "plugin:menu|create_default",
    "plugin:menu|get",
    "plugin:menu|insert",
    "plugin:menu|is_checked",
    "plugin:menu|is_enabled",
    "plugin:menu|items",
    "plugin:menu|new",
    "plugin:menu|popup",
    "plugin:menu|prepend",
    "plugin:menu|remove",
    "plugin:menu|remove_at",
    "plugin:menu|set_accelerator",
    "plugin:menu|set_as_app_menu",
    "plugin:menu|set_as_help_menu_for_nsapp",
    "plugin:menu|set_as_window_menu",
    "plugin:menu|set_as_windows_menu_for_nsapp",
    "plugin:menu|set_checked",
    "plugin:menu|set_enabled",
    "plugin:menu|set_icon",
    "plugin:menu|set_text",
    "plugin:menu|text",
    "plugin:opener|open_url",
    "plugin:opener|reveal_item_in_dir",
    "plugin:path|basename",
    "plugin:path|dirname",
    "plugin:path|extname",
    "plugin:path|is_absolute",
    "plugin:path|join",
    "plugin:path|normalize",
    "plugin:path|resolve",
    "plugin:path|resolve_directory",
    "plugin:process|restart",
    "plugin:resources|close",
    "plugin:tray|get_by_id",
    "plugin:tray|new",
    "plugin:tray|remove_by_id",
    "plugin:tray|set_icon",
    "plugin:tray|set_icon_as_template",
    "plugin:tray|set_icon_with_as_template",
    "plugin:tray|set_menu",
    "plugin:tray|set_show_menu_on_left_click",
    "plugin:tray|set_temp_dir_path",
    "plugin:tray|set_title",
    "plugin:tray|set_tooltip",
    "plugin:tray|set_visible",
    "plugin:updater|check",
    "plugin:updater|download",
    "plugin:updater|download_and_install",
    "plugin:updater|install",
    "plugin:webview|get_all_webviews",
    "plugin:webview|internal_toggle_devtools",
    "plugin:webview|webview_position",
    "plugin:webview|webview_size",
    "plugin:window|activity_name",
    "plugin:window|available_monitors",
    "plugin:window|close",
    "plugin:window|current_monitor",
    "plugin:window|cursor_position",
    "plugin:window|get_all_windows",
    "plugin:window|inner_position",
    "plugin:window|inner_size",
    "plugin:window|internal_toggle_maximize",
    "plugin:window|is_always_on_top",
    "plugin:window|is_closable",
    "plugin:window|is_decorated",
    "plugin:window|is_enabled",
    "plugin:window|is_focused",
    "plugin:window|is_fullscreen",
    "plugin:window|is_maximizable",
    "plugin:window|is_maximized",
    "plugin:window|is_minimizable",
    "plugin:window|is_minimized",
    "plugin:window|is_resizable",
    "plugin:window|is_visible",
    "plugin:window|minimize",
    "plugin:window|monitor_from_point",
    "plugin:window|outer_position",
    "plugin:window|outer_size",
    "plugin:window|primary_monitor",
    "plugin:window|scale_factor",
    "plugin:window|scene_identifier",
    "plugin:window|set_focus",
    "plugin:window|show",
    "plugin:window|start_dragging",
    "plugin:window|theme",
    "plugin:window|title",
    "plugin:window|toggle_maximize",
};

bool glob_prefix_match(std::string_view url, std::string_view prefix)
{
    return url.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), url.begin(), [](char a, char b) {
        return a == (b >= 'A' && b <= 'Z' ? char(b - 'A' + 'a') : b);
    });
}

} // namespace

// The span views the static table, so it stays valid for the whole program; it does not contain
// the extra media key that check_plugin_command also accepts.
std::span<const std::string_view> allowed_plugin_commands()
{
    return kAllowed;
}

std::expected<void, std::string> check_plugin_command(std::string_view key, std::string_view window_label, bool from_app_origin)
{
    // The managed-video address is this shell's own plugin call: on Linux videos play from a loopback
    // address with a per-launch token that only the shell can name.
    bool known = std::binary_search(kAllowed.begin(), kAllowed.end(), key) || key == "plugin:media|base_url";
    // All three conditions must hold: a known key from any other window or origin is refused with
    // the same text, for example "Command plugin:window|show not allowed by ACL".
    bool allowed = from_app_origin && window_label == "main" && known;
    if (!allowed)
        return std::unexpected("Command " + std::string(key) + " not allowed by ACL");
    return {};
}

bool is_trusted_command_sender(std::string_view webview_label, bool is_main_frame, std::string_view origin)
{
    // The origin must match exactly, with no trailing slash or path, and a sub-frame of the main
    // web view is refused even on the right origin.
    return webview_label == "main" && is_main_frame && origin == "mirelo-zandit://localhost";
}

bool opener_url_allowed(std::string_view url)
{
    // Scheme names compare without regard to case; everything after the scheme is free ("*").
    for (std::string_view prefix : { "http://", "https://", "mailto:", "tel:", "steam:" })
        if (glob_prefix_match(url, prefix))
            return true;
    return false;
}

} // namespace mz::app_config
