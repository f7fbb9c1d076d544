#pragma once
// Whether the machine has a GPU the web view can composite on.
#include <filesystem>

namespace mz::desktop {

// True when `dri_dir` (normally /dev/dri) holds a DRM render node (renderD*). A missing or empty folder, or
// one with only display nodes (card*), means rendering would fall back to software GL.
bool has_render_node(const std::filesystem::path& dri_dir);

} // namespace mz::desktop
