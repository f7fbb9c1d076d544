#pragma once
// What the web UI of window "main" may call of the plugins, and which URLs the opener may open.
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace mz::app_config {

// The 108 allowed plugin command keys ("plugin:window|show", ...), sorted.
std::span<const std::string_view> allowed_plugin_commands();

// Refuses with "Command <key> not allowed by ACL" unless the key is allowed for window "main" and the call
// comes from a page of the application's own origin.
std::expected<void, std::string> check_plugin_command(std::string_view key, std::string_view window_label, bool from_app_origin);

// Desktop commands and plugin calls are taken only from the main web view's top frame showing a page of
// the application's own origin ("mirelo-zandit://localhost"): the commands hand out the desktop token and
// write files, so no other page or frame may reach them.
bool is_trusted_command_sender(std::string_view webview_label, bool is_main_frame, std::string_view origin);

// The opener's scopes: "http://*", "https://*", "mailto:*", "tel:*" and "steam:*".
bool opener_url_allowed(std::string_view url);

} // namespace mz::app_config
