#pragma once
// Answers the main window's requests to the application's own origin from the embedded asset table.
#include <optional>
#include <string>
#include <string_view>

namespace mz::app_config {

struct AssetResponse {
    int status = 200;
    std::string key; // the asset that answered ("/history/index.html")
    std::string content_type; // "text/html", "text/javascript", ...
    std::optional<std::string> policy; // Content-Security-Policy, pages only
    std::string body;
};

// `path` is the URL path (no query). Tries the path, path + ".html", path + "/index.html", then
// "/index.html"; unknown paths get the home page.
AssetResponse serve_asset(std::string_view url_path);

// The table key for one candidate: components split on '/' or '\', empty and "." dropped, joined
// behind a leading "/".
std::string asset_key_for(std::string_view candidate);

// Percent-decodes; invalid UTF-8 in the result becomes U+FFFD.
std::string percent_decode(std::string_view text);

} // namespace mz::app_config
