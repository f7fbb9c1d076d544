// The converter's formula as plain loops, left to the compiler (this file is built -O3, with an AVX2
// clone picked at run time): what the hand-written kernels must beat.
#include "window_capture_backend/nv12_plain_loop.hpp"

#include <algorithm>

namespace mz::bench {

namespace {

[[gnu::always_inline]] inline std::uint8_t luma_of(const std::uint8_t* px)
{
    const unsigned b = px[0], g = px[1], r = px[2];
    return static_cast<std::uint8_t>(((66u * r + 129u * g + 25u * b + 128u) >> 8) + 16u);
}

[[gnu::always_inline]] inline void chroma_of(const std::uint8_t* a, const std::uint8_t* b, const std::uint8_t* c,
                                             const std::uint8_t* d, std::uint8_t* out)
{
    const int blue = (a[0] + b[0] + c[0] + d[0]) / 4;
    const int green = (a[1] + b[1] + c[1] + d[1]) / 4;
    const int red = (a[2] + b[2] + c[2] + d[2]) / 4;
    out[0] = static_cast<std::uint8_t>((-38 * red - 74 * green + 112 * blue + 128) / 256 + 128);
    out[1] = static_cast<std::uint8_t>((112 * red - 94 * green - 18 * blue + 128) / 256 + 128);
}

[[gnu::always_inline]] inline void convert_rows(const std::uint8_t* __restrict bgra, std::size_t row_pitch,
    std::uint32_t width, std::uint32_t height, std::uint8_t* __restrict y, std::uint8_t* __restrict uv)
{
    const std::size_t uv_pitch = 2 * ((std::size_t(width) + 1) / 2);
    for (std::uint32_t j = 0; 2 * j < height; ++j) {
        const std::uint32_t r0 = 2 * j, r1 = std::min(r0 + 1, height - 1);
        const std::uint8_t* row0 = bgra + row_pitch * r0;
        const std::uint8_t* row1 = bgra + row_pitch * r1;
        for (std::uint32_t x = 0; x < width; ++x)
            y[std::size_t(width) * r0 + x] = luma_of(row0 + 4 * std::size_t(x));
        for (std::uint32_t x = 0; x < width; ++x)
            y[std::size_t(width) * r1 + x] = luma_of(row1 + 4 * std::size_t(x));
        std::uint8_t* out = uv + uv_pitch * j;
        const std::uint32_t whole = width / 2;
        for (std::uint32_t i = 0; i < whole; ++i) {
            const std::size_t x = 8 * std::size_t(i);
            chroma_of(row0 + x, row0 + x + 4, row1 + x, row1 + x + 4, out + 2 * std::size_t(i));
        }
        if (width % 2 != 0) {
            const std::size_t x = 4 * std::size_t(width - 1);
            chroma_of(row0 + x, row0 + x, row1 + x, row1 + x, out + 2 * std::size_t(whole));
        }
    }
}

[[gnu::target_clones("avx2", "default")]] void convert_clones(const std::uint8_t* bgra, std::size_t row_pitch,
    std::uint32_t width, std::uint32_t height, std::uint8_t* y, std::uint8_t* uv)
{
    convert_rows(bgra, row_pitch, width, height, y, uv);
}

} // namespace

void convert_plain_loop(const std::uint8_t* bgra, std::size_t row_pitch, std::uint32_t width, std::uint32_t height,
                        std::vector<std::uint8_t>& out)
{
    const std::size_t luma = std::size_t(width) * height;
    out.resize(luma + 2 * ((std::size_t(width) + 1) / 2) * ((std::size_t(height) + 1) / 2));
    convert_clones(bgra, row_pitch, width, height, out.data(), out.data() + luma);
}

} // namespace mz::bench
