/*
 * Checks the BGRA-to-NV12 conversion. Solid colours are compared with fixed BT.601 limited-range
 * samples, and each SIMD kernel the processor runs is compared with the scalar formula across many
 * sizes. Further tests cover the choice of the widest available kernel, the crop of an odd session
 * to the even encode size, and the truncating 2x2 chroma average. Output is a full-size luma plane
 * followed by one interleaved Cb/Cr pair per 2x2 block, w × h × 3 / 2 bytes in all.
 */
#include "window_capture/nv12_converter.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

using namespace mz::window_capture;

namespace {

// Fills w × h pixels of one colour in B, G, R, A byte order, with opaque alpha.
std::vector<std::uint8_t> solid(std::uint32_t w, std::uint32_t h, std::uint8_t b, std::uint8_t g, std::uint8_t r)
{
    std::vector<std::uint8_t> px(std::size_t(w) * h * 4);
    for (std::size_t i = 0; i < px.size(); i += 4) {
        px[i] = b;
        px[i + 1] = g;
        px[i + 2] = r;
        px[i + 3] = 0xFF;
    }
    return px;
}

// Random bytes, alpha included. The fixed seed makes each size repeat the same image.
std::vector<std::uint8_t> noise(std::uint32_t w, std::uint32_t h, std::uint32_t seed)
{
    std::mt19937 rng(seed);
    std::vector<std::uint8_t> px(std::size_t(w) * h * 4);
    for (auto& b : px)
        b = static_cast<std::uint8_t>(rng());
    return px;
}

} // namespace

TEST(Nv12Converter, SolidColoursGiveTheFixedPointBt601Samples)
{
    struct Case {
        const char* name;
        std::uint8_t b, g, r;
        std::uint8_t y, cb, cr;
    };
    // In limited range, white and black map to luma 235 and 16, with both chroma samples at the
    // neutral 128.
    const Case cases[] = {
        { "white", 255, 255, 255, 235, 128, 128 },
        { "black", 0, 0, 0, 16, 128, 128 },
        { "red", 0, 0, 255, 82, 91, 240 },
    };
    for (const auto& c : cases) {
        const std::uint32_t w = 64, h = 6;
        auto px = solid(w, h, c.b, c.g, c.r);
        std::vector<std::uint8_t> out;
        convert_bgra_to_nv12(px.data(), w * 4, w, h, out);
        // 64 × 6 pixels give 384 luma bytes plus 192 chroma bytes.
        ASSERT_EQ(out.size(), w * h * 3 / 2) << c.name;
        for (std::size_t i = 0; i < std::size_t(w) * h; ++i)
            ASSERT_EQ(out[i], c.y) << c.name << " luma " << i;
        // The chroma plane alternates Cb and Cr.
        for (std::size_t i = std::size_t(w) * h; i < out.size(); i += 2) {
            ASSERT_EQ(out[i], c.cb) << c.name << " Cb " << i;
            ASSERT_EQ(out[i + 1], c.cr) << c.name << " Cr " << i;
        }
    }
}

TEST(Nv12Converter, EveryVectorKernelMatchesTheScalarFormulaOnEverySize)
{
    // Odd sides repeat the last column/row into the chroma block; widths around the 16-, 32- and
    // 64-pixel steps of the SSE2, AVX2 and AVX-512 kernels.
    const std::pair<std::uint32_t, std::uint32_t> sizes[] = { { 1920, 1080 }, { 37, 23 }, { 16, 2 }, { 17, 1 }, { 1, 1 }, { 50, 7 },
        { 31, 3 }, { 32, 2 }, { 33, 5 }, { 65, 4 }, { 63, 3 }, { 64, 2 }, { 127, 5 }, { 128, 1 }, { 129, 6 }, { 1281, 721 } };
    const std::pair<Nv12Kernel, const char*> kernels[] = { { Nv12Kernel::Sse2, "SSE2" }, { Nv12Kernel::Avx2, "AVX2" },
        { Nv12Kernel::Avx512, "AVX-512" } };
    for (auto [kernel, name] : kernels) {
        if (!nv12_kernel_available(kernel))
            continue;
        for (auto [w, h] : sizes) {
            // Twelve padding bytes per row make the pitch differ from w × 4, so rows must be found
            // by the pitch.
            const std::size_t pitch = std::size_t(w) * 4 + 12; // rows with padding
            // The image is made pitch / 4 = w + 3 pixels wide, so the padding holds random bytes
            // too.
            std::vector<std::uint8_t> px = noise(static_cast<std::uint32_t>(pitch / 4), h, w * 31 + h);
            // Then only 0 and 255: the largest sums and the most negative chroma.
            for (bool extremes : { false, true }) {
                if (extremes)
                    for (auto& b : px)
                        b = (b & 1) ? 255 : 0;
                std::vector<std::uint8_t> fast, slow;
                convert_bgra_to_nv12_with(kernel, px.data(), pitch, w, h, fast);
                convert_bgra_to_nv12_scalar(px.data(), pitch, w, h, slow);
                ASSERT_EQ(fast.size(), nv12_length(w, h));
                EXPECT_EQ(fast, slow) << name << " " << w << "x" << h << (extremes ? " extremes" : "");
            }
        }
    }
}

TEST(Nv12Converter, ConversionsUseTheWidestKernelTheProcessorRuns)
{
    // Avx512 is expected only when all three extensions are present; otherwise AVX2 when
    // available, else SSE2.
    const bool avx512 = __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vbmi")
        && __builtin_cpu_supports("avx512vnni");
    EXPECT_EQ(best_nv12_kernel(),
        avx512                               ? Nv12Kernel::Avx512
            : __builtin_cpu_supports("avx2") ? Nv12Kernel::Avx2
                                             : Nv12Kernel::Sse2);
    // The scalar kernel is always available, and so is whatever best_nv12_kernel picks.
    EXPECT_TRUE(nv12_kernel_available(Nv12Kernel::Scalar));
    EXPECT_TRUE(nv12_kernel_available(best_nv12_kernel()));
}

TEST(Nv12Converter, OddSessionSizeIsCroppedToTheEvenEncodeSize)
{
    // A 1281 x 721 session encodes at 1280 x 720: the last column and row are never read.
    const std::uint32_t sw = 1281, sh = 721, w = 1280, h = 720;
    auto px = noise(sw, sh, 7);
    auto cropped = std::vector<std::uint8_t>(std::size_t(w) * h * 4);
    for (std::uint32_t r = 0; r < h; ++r)
        std::copy_n(px.begin() + std::ptrdiff_t(r) * sw * 4, w * 4, cropped.begin() + std::ptrdiff_t(r) * w * 4);
    for (std::uint32_t r = 0; r < sh; ++r) // poison the unread edge
        std::fill_n(px.begin() + (std::ptrdiff_t(r) * sw + w) * 4, 4, 0xAB);
    // The 721st row is poisoned as well.
    std::fill_n(px.begin() + std::ptrdiff_t(h) * sw * 4, sw * 4, 0xCD);
    std::vector<std::uint8_t> out, expected;
    // The 1281-wide image is converted directly by passing its pitch. The result is compared with
    // a scalar conversion of a tight copy of the same 1280 × 720 pixels.
    convert_bgra_to_nv12(px.data(), std::size_t(sw) * 4, w, h, out);
    convert_bgra_to_nv12_scalar(cropped.data(), std::size_t(w) * 4, w, h, expected);
    // 1280 × 720 × 3 / 2 = 1,382,400 bytes.
    EXPECT_EQ(out.size(), 1'382'400u);
    EXPECT_EQ(out, expected);
}

TEST(Nv12Converter, ChromaAveragesTruncateEachChannelOverTheBlock)
{
    // One 2x2 block: B sums to 1+2+3+5 = 11 -> 2; G 0; R 255*3 + 0 = 765 -> 191.
    const std::uint8_t px[] = { 1, 0, 255, 0, 2, 0, 255, 0, 3, 0, 255, 0, 5, 0, 0, 0 };
    std::vector<std::uint8_t> out;
    // A pitch of 8 bytes means two pixels per row.
    convert_bgra_to_nv12(px, 8, 2, 2, out);
    ASSERT_EQ(out.size(), 6u);
    const int b = 2, g = 0, r = 191;
    // out[4] and out[5] are the block's Cb and Cr, after the four luma bytes. They are computed
    // from the averaged B, G and R, not by averaging each pixel's chroma.
    EXPECT_EQ(out[4], (-38 * r - 74 * g + 112 * b + 128) / 256 + 128);
    EXPECT_EQ(out[5], (112 * r - 94 * g - 18 * b + 128) / 256 + 128);
    EXPECT_EQ(out[3], 16); // black pixel
}
