// The encoder facility's parts that need no codec library: linked into the program and the codec module.
#include "platform/encoder/encoder.hpp"
#include "platform/encoder/linux/libav_module.hpp"

#include <filesystem>

namespace mz::platform::encoder {

std::vector<HardwareEncoderEntry> list_hardware_encoders(const HardwareEncoderProbe& probe, const std::optional<std::string>& render_node)
{
    std::vector<HardwareEncoderEntry> out;
    std::optional<std::string> nvidia_node;
    for (const auto& node : probe.render_nodes()) {
        if (render_node && *render_node != node)
            continue;
        if (!nvidia_node && probe.vendor_id(node) == kNvidiaVendorId)
            nvidia_node = node;
        if (probe.vaapi_encodes_h264(node)) {
            const std::string leaf = std::filesystem::path(node).filename().string();
            out.push_back({ HardwareEncoderKind::Vaapi, std::string(kHardwareCodec) + " (" + leaf + ")", node });
        }
    }
    // NVENC works on the NVIDIA GPU: asked for another adapter's node, it is not that adapter's encoder.
    if ((!render_node || nvidia_node) && probe.nvenc_opens())
        out.push_back({ HardwareEncoderKind::Nvenc, kNvencCodec, nvidia_node.value_or("") });
    return out;
}

Nv12Image Nv12Surface::image() const
{
    Nv12Image image;
    image.width = width;
    image.height = height;
    image.y = bytes.data();
    image.y_pitch = width;
    image.uv = bytes.data() + std::size_t(width) * height;
    image.uv_pitch = 2 * ((std::size_t(width) + 1) / 2);
    return image;
}

} // namespace mz::platform::encoder
