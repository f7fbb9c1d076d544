/*
 * Turns a text that starts with the program's own scheme into one log line holding its source, its
 * scene parameter and whether ticket and dc appear. For each such text in a list, that line goes
 * to the native log.
 */
#include "deep_link/deep_link.hpp"

#include "lib/native_log.hpp"

namespace mz::deep_link {
namespace {

// The logged scene comes from outside: control characters become blanks and it is cut at 256 bytes,
// so a crafted link cannot forge or flood log lines.
std::string clean_scene(std::string_view scene)
{
    std::string out;
    for (char c : scene.substr(0, 256)) {
        // Casting first makes bytes at or above 0x80, as in UTF-8 text, compare as large values so
        // they pass through unchanged.
        auto u = static_cast<unsigned char>(c);
        out += (u < 0x20 || u == 0x7F) ? ' ' : c;
    }
    return out;
}

} // namespace

std::string deep_link_log_line(std::string_view source, std::string_view text)
{
    if (!text.starts_with("mirelozandit:"))
        return {};
    // Only the text after the first '?' is scanned; with none the query is empty and the scene
    // stays "open".
    auto q = text.find('?');
    std::string_view query = q == std::string_view::npos ? std::string_view {} : text.substr(q + 1);
    std::string_view scene = "open";
    bool ticket = false, dc = false;
    std::size_t start = 0;
    // Using <= lets the last piece, even an empty one, be read; start ends one past the size.
    while (start <= query.size()) {
        auto end = query.find('&', start);
        if (end == std::string_view::npos)
            end = query.size();
        auto piece = query.substr(start, end - start);
        auto eq = piece.find('=');
        // A key with an empty value such as "ticket=" counts as absent, and a repeated scene keeps
        // the last one.
        if (eq != std::string_view::npos && eq + 1 < piece.size()) {
            auto key = piece.substr(0, eq);
            auto value = piece.substr(eq + 1);
            if (key == "scene")
                scene = value;
            else if (key == "ticket")
                ticket = true;
            else if (key == "dc")
                dc = true;
        }
        start = end + 1;
    }
    return "deep-link: source=" + std::string(source) + " scene=" + clean_scene(scene) + " ticket=" + (ticket ? "true" : "false")
        + " dc=" + (dc ? "true" : "false");
}

void log_deep_links(std::string_view source, std::span<const std::string> texts)
{
    for (const auto& text : texts) {
        auto line = deep_link_log_line(source, text);
        if (!line.empty())
            append_native_log(line);
    }
}

void log_forwarded_deep_links(std::string_view source, std::span<const std::string> arguments)
{
    log_deep_links(source, arguments);
}

} // namespace mz::deep_link
