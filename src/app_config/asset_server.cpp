/*
 * Serves the embedded web UI: serve_asset turns a URL path into candidate file names, maps each
 * through asset_key_for to a table key, fetches it with asset_get and labels the first hit. Pages
 * get their text with invalid UTF-8 replaced and a content-security policy built from their script
 * hashes; other files keep their bytes and get a type from their leading signature or their
 * extension.
 */
#include "app_config/asset_server.hpp"

#include "app_config/asset_table.hpp"
#include "app_config/csp.hpp"

#include "lib/text.hpp"

#include <array>

namespace mz::app_config {
namespace {

std::string_view extension_type(std::string_view path)
{
    struct Type {
        std::string_view ext, type;
    };
    // The math renderer's stylesheet loads its fonts from the export.
    static constexpr std::array<Type, 9> kTypes { { { ".js", "text/javascript" }, { ".mjs", "text/javascript" },
        { ".css", "text/css" }, { ".txt", "text/plain" }, { ".json", "application/json" }, { ".png", "image/png" },
        { ".woff2", "font/woff2" }, { ".woff", "font/woff" }, { ".ttf", "font/ttf" } } };
    // The first suffix match wins; a path with no listed extension, or none at all, is typed
    // text/html.
    for (const auto& t : kTypes)
        if (path.ends_with(t.ext))
            return t.type;
    return "text/html";
}

} // namespace

std::string percent_decode(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A '%' needs two hex digits after it; otherwise, as with "%4" at the end or "%zz", it is
        // copied as is.
        if (text[i] == '%' && i + 2 < text.size()) {
            int hi = hex_digit_value(text[i + 1]);
            int lo = hex_digit_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += char(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return replace_invalid_utf8(out);
}

std::string asset_key_for(std::string_view candidate)
{
    std::string key;
    std::size_t start = 0;
    // For "docs//./x\y" the parts are docs, "", ".", x and y, giving "/docs/x/y"; an empty
    // candidate yields "/".
    while (start <= candidate.size()) {
        auto end = candidate.find_first_of("/\\", start);
        if (end == std::string_view::npos)
            end = candidate.size();
        auto part = candidate.substr(start, end - start);
        if (!part.empty() && part != ".") {
            key += '/';
            key += part;
        }
        start = end + 1;
    }
    return key.empty() ? "/" : key;
}

AssetResponse serve_asset(std::string_view url_path)
{
    std::string_view path = url_path;
    if (path.ends_with('/'))
        path.remove_suffix(1);
    std::string decoded = percent_decode(path);
    // An empty path or "/" means the home page; otherwise the first character, the leading '/', is
    // dropped.
    if (decoded.empty())
        decoded = "index.html";
    else
        decoded.erase(0, 1);

    // For "/history/" the tries are history, history.html, history/index.html and index.html, so
    // an unknown path gets the home page and only a missing home page gives 404.
    const std::string candidates[] = { decoded, decoded + ".html", decoded + "/index.html", "index.html" };
    for (const auto& candidate : candidates) {
        auto key = asset_key_for(candidate);
        auto bytes = asset_get(key);
        if (!bytes)
            continue;
        AssetResponse response;
        response.key = key;
        bool png = bytes->starts_with("\x89PNG\r\n\x1a\n");
        if (key.ends_with(".html")) {
            response.content_type = "text/html";
            response.body = replace_invalid_utf8(*bytes);
            response.policy = page_policy(script_hashes(key));
        } else {
            response.content_type = png ? "image/png" : std::string(extension_type(decoded));
            response.body = std::move(*bytes);
        }
        return response;
    }
    return AssetResponse { 404, {}, "text/plain", std::nullopt, "asset not found: /index.html" };
}

} // namespace mz::app_config
