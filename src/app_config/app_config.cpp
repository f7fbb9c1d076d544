/*
 * Builds the application's fixed configuration record: generate_context fills identity and
 * security policy from constants and build settings, assembles the plugin settings JSON around the
 * updater endpoint and key, derives the package numbers with parse_version and draws the icon with
 * default_window_icon, producing a fresh record on each call.
 */
#include "app_config/app_config.hpp"

#include "app_config/build_settings.hpp"
#include "app_config/csp.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace mz::app_config {

bool parse_version(std::string_view text, int& major, int& minor, int& patch)
{
    int* parts[] = { &major, &minor, &patch };
    const char* p = text.data();
    const char* end = text.data() + text.size();
    // Parts one and two must each be followed by a dot, and nothing may follow the third, so "1.4"
    // and "1.4.21-rc" both fail; parts parsed before a failure keep their new values.
    for (int i = 0; i < 3; ++i) {
        auto [next, ec] = std::from_chars(p, end, *parts[i]);
        if (ec != std::errc() || next == p)
            return false;
        p = next;
        if (i < 2) {
            if (p == end || *p != '.')
                return false;
            ++p;
        }
    }
    return p == end;
}

std::vector<std::uint8_t> default_window_icon()
{
    // A teal disc with a lighter ring on transparent ground, drawn with soft edges.
    constexpr int kSize = 256;
    std::vector<std::uint8_t> pixels(kSize * kSize * 4, 0);
    for (int y = 0; y < kSize; ++y) {
        for (int x = 0; x < kSize; ++x) {
            double dx = x + 0.5 - kSize / 2.0, dy = y + 0.5 - kSize / 2.0;
            double r = std::sqrt(dx * dx + dy * dy);
            // Fully opaque out to radius 119, then fading over one pixel: a pixel centre at r =
            // 119.5 gets alpha 0.5, stored as 127.
            double alpha = std::clamp(120.0 - r, 0.0, 1.0);
            bool ring = r > 78 && r < 92;
            auto* px = &pixels[std::size_t(y * kSize + x) * 4];
            px[0] = ring ? 0xE6 : 0x14;
            px[1] = ring ? 0xFB : 0x8C;
            px[2] = ring ? 0xF4 : 0x86;
            px[3] = std::uint8_t(alpha * 255);
        }
    }
    return pixels;
}

ApplicationContext generate_context()
{
    ApplicationContext context;
    context.product_name = kProductName;
    context.version = build::kVersion;
    context.identifier = build::kIdentifier;
    context.security_policy = configured_policy();
    std::string updater = "{\"endpoints\":[";
    if (!build::kUpdaterEndpoint.empty())
        updater += "\"" + std::string(build::kUpdaterEndpoint) + "\"";
    updater += "],\"pubkey\":\"" + std::string(build::kUpdaterPublicKey) + "\",\"windows\":{\"installMode\":\"passive\"}}";
    context.plugin_settings_json = "{\"deep-link\":{\"desktop\":{\"schemes\":[\"mirelozandit\"]}},\"updater\":" + updater + "}";
    // The result is ignored, so for an unparsable version the package numbers keep what was
    // written before the failure, zero otherwise.
    parse_version(context.version, context.package.major, context.package.minor, context.package.patch);
    context.default_icon_rgba = default_window_icon();
    return context;
}

} // namespace mz::app_config
