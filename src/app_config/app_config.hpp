#pragma once
// The application's fixed configuration: identity, the one window "main", package information, plugin
// settings and the default window icon. Built once at start-up, read-only afterwards.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace mz::app_config {

inline constexpr std::string_view kProductName = "Mirelo Zandit";
inline constexpr std::string_view kMainWindowLabel = "main";
// The web UI's origin inside the shell.
inline constexpr std::string_view kAppScheme = "mirelo-zandit";
inline constexpr std::string_view kAppOrigin = "mirelo-zandit://localhost";
inline constexpr std::string_view kDeepLinkScheme = "mirelozandit";

struct WindowConfig {
    std::string label = "main";
    std::string url = "index.html";
    std::string title = "Mirelo Zandit";
    int width = 1280, height = 820;
    int min_width = 1180, min_height = 640;
    bool center = false;
    bool resizable = true, maximizable = true, minimizable = true, closable = true;
    bool visible = false; // shown by the web UI or the reveal watchdog
    bool decorations = false; // the web UI draws its own frame
    bool transparent = true;
    bool shadow = false;
    bool focus = true;
    bool zoom_hotkeys_enabled = false;
};

struct PackageInfo {
    std::string name = "Mirelo Zandit";
    int major = 0, minor = 0, patch = 0;
    std::string authors = "Mirelo Zandit";
    std::string description = "Mirelo Zandit local-first desktop shell";
    std::string crate_name = "mirelo-zandit-desktop";
};

struct ApplicationContext {
    std::string product_name;
    std::string version;
    std::string identifier;
    WindowConfig window;
    std::string security_policy;
    std::string asset_scope = "$APPDATA/sessions/**/*";
    std::string dev_url = "http://localhost:3000/";
    std::string frontend_dist = "../out";
    std::string plugin_settings_json; // {"deep-link":…,"updater":…}
    PackageInfo package;
    std::vector<std::uint8_t> default_icon_rgba; // 256 × 256 × 4
};

// Builds the whole record from constants and build settings.
ApplicationContext generate_context();

// "1.4.21" → {1, 4, 21}; false when the text is not three dot-separated numbers.
bool parse_version(std::string_view text, int& major, int& minor, int& patch);

// 256 × 256 RGBA pixels of the default window icon (262,144 bytes).
std::vector<std::uint8_t> default_window_icon();

} // namespace mz::app_config
