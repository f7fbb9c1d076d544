// Resize following on the CPU: libswscale draws the shrunken window into the encode frame.
#include "platform/encoder/encoder.hpp"
#include "platform/encoder/linux/libav_compat.hpp"
#include "platform/encoder/linux/libav_module.hpp"

extern "C" {
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cstring>

namespace mz::platform::encoder {

void libav_free_scaler_context(::SwsContext* context)
{
    sws_freeContext(context);
}

std::expected<void, std::string> libav_scale_into_nv12(::SwsContext*& m_context, std::vector<std::uint8_t>& m_scratch,
    const std::uint8_t* src, std::size_t src_stride, std::uint32_t src_width, std::uint32_t src_height, Nv12Surface& target,
    std::uint32_t dst_x, std::uint32_t dst_y, std::uint32_t dst_width, std::uint32_t dst_height)
{
    // Rejects empty sizes, a rectangle reaching past the target, or a buffer smaller than width ×
    // height × 3/2. The 64-bit sums keep the bounds checks from wrapping.
    if (!src || src_width == 0 || src_height == 0 || dst_width == 0 || dst_height == 0
        || std::uint64_t(dst_x) + dst_width > target.width || std::uint64_t(dst_y) + dst_height > target.height
        || target.bytes.size() < std::size_t(target.width) * target.height * 3 / 2)
        return std::unexpected(compat::error_text(AVERROR(EINVAL)));
    // Keeps the cached context when the sizes and formats match and builds a new one otherwise.
    // The caller holds it between calls.
    m_context = sws_getCachedContext(m_context, static_cast<int>(src_width), static_cast<int>(src_height), AV_PIX_FMT_BGRA,
        static_cast<int>(dst_width), static_cast<int>(dst_height), AV_PIX_FMT_NV12, SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (!m_context)
        return std::unexpected(compat::error_text(AVERROR(ENOMEM)));
    // libswscale may write past a row's end, so it draws into a padded picture of its own that is
    // then copied into the rectangle.
    const std::size_t pitch = (std::size_t(dst_width) + 1 + 63) & ~std::size_t(63);
    const std::size_t chroma_rows = (dst_height + 1) / 2;
    // Both planes get two spare rows. A height of 101 gives 51 chroma rows, so the buffer holds
    // 103 + 53 rows of pitch bytes.
    m_scratch.resize(pitch * (dst_height + 2) + pitch * (chroma_rows + 2));
    std::uint8_t* sy = m_scratch.data();
    std::uint8_t* suv = m_scratch.data() + pitch * (dst_height + 2);
    const std::uint8_t* const src_planes[4] = { src, nullptr, nullptr, nullptr };
    const int src_strides[4] = { static_cast<int>(src_stride), 0, 0, 0 };
    std::uint8_t* const dst_planes[4] = { sy, suv, nullptr, nullptr };
    const int dst_strides[4] = { static_cast<int>(pitch), static_cast<int>(pitch), 0, 0 };
    const int rows = sws_scale(m_context, src_planes, src_strides, 0, static_cast<int>(src_height), dst_planes, dst_strides);
    if (rows < 0)
        return std::unexpected(compat::error_text(rows));
    Nv12Image planes = target.image();
    auto* y = const_cast<std::uint8_t*>(planes.y);
    auto* uv = const_cast<std::uint8_t*>(planes.uv);
    // Luma is copied row by row at the exact offset into the target's Y plane.
    for (std::uint32_t r = 0; r < dst_height; ++r)
        std::memcpy(y + planes.y_pitch * (dst_y + r) + dst_x, sy + pitch * r, dst_width);
    // NV12 chroma is sampled per 2x2 block: an odd offset lands on the block that holds it.
    const std::size_t chroma_bytes = 2 * ((std::size_t(dst_width) + 1) / 2);
    const std::size_t chroma_x = 2 * (dst_x / 2);
    // The copy is clamped to what remains of the target's chroma row. A width of 5 gives 6 chroma
    // bytes, or 3 UV pairs.
    const std::size_t copy = std::min(chroma_bytes, planes.uv_pitch - chroma_x);
    const std::size_t target_rows = (target.height + 1) / 2;
    // Stops at the target's last chroma row, which can come before chroma_rows when dst_y is odd.
    for (std::size_t r = 0; r < chroma_rows && dst_y / 2 + r < target_rows; ++r)
        std::memcpy(uv + planes.uv_pitch * (dst_y / 2 + r) + chroma_x, suv + pitch * r, copy);
    return {};
}

} // namespace mz::platform::encoder
