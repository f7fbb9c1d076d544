#pragma once
// Whether the web view composites: on a GPU, not on software GL.
#include <filesystem>
#include <string_view>

namespace mz::desktop {

// True when `dri_dir` (normally /dev/dri) holds a DRM render node (renderD*). A missing or empty folder, or
// one with only display nodes (card*), means rendering would fall back to software GL.
bool has_render_node(const std::filesystem::path& dri_dir);

enum class Compositing { AsWebKitDecides, Never, Always };

// The web view's compositing: never where `dri_dir` has no render node, else as WebKit decides.
// `forced` (MZ_WEB_COMPOSITING: "on" or "off", for checks on either path; anything else is ignored)
// overrides the machine's answer.
Compositing compositing_for(const std::filesystem::path& dri_dir, std::string_view forced);

} // namespace mz::desktop
