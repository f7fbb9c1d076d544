#include "window_capture/nv12_converter.hpp"

#include <algorithm>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace mz::window_capture {

namespace {

inline std::uint8_t luma_of(const std::uint8_t* px)
{
    const unsigned b = px[0], g = px[1], r = px[2];
    return static_cast<std::uint8_t>(((66u * r + 129u * g + 25u * b + 128u) >> 8) + 16u);
}

// One chroma block; c1/r1 already clamped to the last column/row.
inline void chroma_of(const std::uint8_t* row0, const std::uint8_t* row1, std::uint32_t c0, std::uint32_t c1, std::uint8_t* out)
{
    const std::uint8_t* p[4] = { row0 + 4 * std::size_t(c0), row0 + 4 * std::size_t(c1), row1 + 4 * std::size_t(c0),
        row1 + 4 * std::size_t(c1) };
    int b = 0, g = 0, r = 0;
    for (const auto* q : p) {
        b += q[0];
        g += q[1];
        r += q[2];
    }
    b /= 4;
    g /= 4;
    r /= 4;
    out[0] = static_cast<std::uint8_t>((-38 * r - 74 * g + 112 * b + 128) / 256 + 128);
    out[1] = static_cast<std::uint8_t>((112 * r - 94 * g - 18 * b + 128) / 256 + 128);
}

void luma_row_scalar(const std::uint8_t* src, std::uint32_t from, std::uint32_t width, std::uint8_t* y)
{
    for (std::uint32_t x = from; x < width; ++x)
        y[x] = luma_of(src + 4 * std::size_t(x));
}

void chroma_row_scalar(const std::uint8_t* row0, const std::uint8_t* row1, std::uint32_t from, std::uint32_t width, std::uint8_t* uv)
{
    const std::uint32_t blocks = (width + 1) / 2;
    for (std::uint32_t i = from; i < blocks; ++i) {
        const std::uint32_t c0 = 2 * i;
        const std::uint32_t c1 = std::min(c0 + 1, width - 1);
        chroma_of(row0, row1, c0, c1, uv + 2 * std::size_t(i));
    }
}

#if defined(__x86_64__)

// Sums of two adjacent pixels' 16-bit lanes (pixel pairs 0+1 and 2+3), divided by 4, packed into the low
// 64 bits: [c0, c1 | c0', c1'] for the two blocks of this vector.
inline __m128i pair_average(__m128i sums)
{
    __m128i s = _mm_add_epi16(sums, _mm_srli_epi64(sums, 32));
    s = _mm_srli_epi16(s, 2);
    return _mm_shuffle_epi32(s, _MM_SHUFFLE(3, 1, 2, 0));
}

inline __m128i div256_trunc(__m128i n)
{
    const __m128i bias = _mm_and_si128(_mm_srai_epi32(n, 31), _mm_set1_epi32(255));
    return _mm_srai_epi32(_mm_add_epi32(n, bias), 8);
}

inline __m128i luma4(__m128i br, __m128i ga)
{
    const __m128i k_br = _mm_set1_epi32((66 << 16) | 25); // B*25 + R*66
    const __m128i k_ga = _mm_set1_epi32(129); // G*129 + A*0
    const __m128i s = _mm_add_epi32(_mm_madd_epi16(br, k_br), _mm_madd_epi16(ga, k_ga));
    return _mm_add_epi32(_mm_srli_epi32(_mm_add_epi32(s, _mm_set1_epi32(128)), 8), _mm_set1_epi32(16));
}

// One row pair, 16 pixel columns (8 chroma blocks) per step, luma of both rows from the same loads.
// Returns the first block left for the scalar tail.
std::uint32_t row_pair_sse2(const std::uint8_t* row0, const std::uint8_t* row1, std::uint32_t width, std::uint8_t* y0,
    std::uint8_t* y1, std::uint8_t* uv)
{
    const __m128i mask = _mm_set1_epi32(0x00FF00FF);
    const __m128i cb_br = _mm_set1_epi32((-38 << 16) | (112 & 0xFFFF));
    const __m128i cb_ga = _mm_set1_epi32(-74 & 0xFFFF);
    const __m128i cr_br = _mm_set1_epi32((112 << 16) | (-18 & 0xFFFF));
    const __m128i cr_ga = _mm_set1_epi32(-94 & 0xFFFF);
    const __m128i round = _mm_set1_epi32(128);
    std::uint32_t i = 0;
    for (; 2 * i + 16 <= width; i += 8) {
        __m128i br[4], ga[4], ya[4], yb[4];
        for (int k = 0; k < 4; ++k) {
            const std::size_t off = 8 * std::size_t(i) + 16 * k;
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row0 + off));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row1 + off));
            const __m128i bra = _mm_and_si128(a, mask), gaa = _mm_srli_epi16(a, 8);
            const __m128i brb = _mm_and_si128(b, mask), gab = _mm_srli_epi16(b, 8);
            ya[k] = luma4(bra, gaa);
            yb[k] = luma4(brb, gab);
            br[k] = pair_average(_mm_add_epi16(bra, brb));
            ga[k] = pair_average(_mm_add_epi16(gaa, gab));
        }
        const std::size_t x = 2 * std::size_t(i);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(y0 + x),
            _mm_packus_epi16(_mm_packs_epi32(ya[0], ya[1]), _mm_packs_epi32(ya[2], ya[3])));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(y1 + x),
            _mm_packus_epi16(_mm_packs_epi32(yb[0], yb[1]), _mm_packs_epi32(yb[2], yb[3])));
        __m128i cb[2], cr[2];
        for (int h = 0; h < 2; ++h) {
            const __m128i bra = _mm_unpacklo_epi64(br[2 * h], br[2 * h + 1]);
            const __m128i gaa = _mm_unpacklo_epi64(ga[2 * h], ga[2 * h + 1]);
            const __m128i ncb = _mm_add_epi32(_mm_add_epi32(_mm_madd_epi16(bra, cb_br), _mm_madd_epi16(gaa, cb_ga)), round);
            const __m128i ncr = _mm_add_epi32(_mm_add_epi32(_mm_madd_epi16(bra, cr_br), _mm_madd_epi16(gaa, cr_ga)), round);
            cb[h] = _mm_add_epi32(div256_trunc(ncb), round);
            cr[h] = _mm_add_epi32(div256_trunc(ncr), round);
        }
        const __m128i cb16 = _mm_packs_epi32(cb[0], cb[1]);
        const __m128i cr16 = _mm_packs_epi32(cr[0], cr[1]);
        const __m128i lo = _mm_unpacklo_epi16(cb16, cr16);
        const __m128i hi = _mm_unpackhi_epi16(cb16, cr16);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(uv + 2 * std::size_t(i)), _mm_packus_epi16(lo, hi));
    }
    return i;
}

// The same steps as row_pair_sse2 on 256-bit vectors: 32 pixel columns (16 chroma blocks) per step.
// AVX2 packs and unpacks work within 128-bit halves, so each stored vector has its 32-bit groups in the
// order 0,2,4,6,1,3,5,7; one cross-lane permute puts them back.
[[gnu::target("avx2")]] inline __m256i avx2_pair_average(__m256i sums)
{
    __m256i s = _mm256_add_epi16(sums, _mm256_srli_epi64(sums, 32));
    s = _mm256_srli_epi16(s, 2);
    return _mm256_shuffle_epi32(s, _MM_SHUFFLE(3, 1, 2, 0));
}

[[gnu::target("avx2")]] inline __m256i avx2_div256_trunc(__m256i n)
{
    const __m256i bias = _mm256_and_si256(_mm256_srai_epi32(n, 31), _mm256_set1_epi32(255));
    return _mm256_srai_epi32(_mm256_add_epi32(n, bias), 8);
}

[[gnu::target("avx2")]] inline __m256i avx2_luma8(__m256i br, __m256i ga)
{
    const __m256i k_br = _mm256_set1_epi32((66 << 16) | 25);
    const __m256i k_ga = _mm256_set1_epi32(129);
    const __m256i s = _mm256_add_epi32(_mm256_madd_epi16(br, k_br), _mm256_madd_epi16(ga, k_ga));
    return _mm256_add_epi32(_mm256_srli_epi32(_mm256_add_epi32(s, _mm256_set1_epi32(128)), 8), _mm256_set1_epi32(16));
}

// Four vectors of eight 32-bit values (0..255) as 32 bytes in their order.
[[gnu::target("avx2")]] inline __m256i avx2_pack_bytes(const __m256i* v, __m256i order)
{
    const __m256i packed = _mm256_packus_epi16(_mm256_packs_epi32(v[0], v[1]), _mm256_packs_epi32(v[2], v[3]));
    return _mm256_permutevar8x32_epi32(packed, order);
}

[[gnu::target("avx2")]] std::uint32_t row_pair_avx2(const std::uint8_t* row0, const std::uint8_t* row1, std::uint32_t width,
    std::uint8_t* y0, std::uint8_t* y1, std::uint8_t* uv)
{
    const __m256i mask = _mm256_set1_epi32(0x00FF00FF);
    const __m256i cb_br = _mm256_set1_epi32((-38 << 16) | (112 & 0xFFFF));
    const __m256i cb_ga = _mm256_set1_epi32(-74 & 0xFFFF);
    const __m256i cr_br = _mm256_set1_epi32((112 << 16) | (-18 & 0xFFFF));
    const __m256i cr_ga = _mm256_set1_epi32(-94 & 0xFFFF);
    const __m256i round = _mm256_set1_epi32(128);
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    std::uint32_t i = 0;
    for (; 2 * i + 32 <= width; i += 16) {
        __m256i br[4], ga[4], ya[4], yb[4];
        for (int k = 0; k < 4; ++k) {
            const std::size_t off = 8 * std::size_t(i) + 32 * k;
            const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row0 + off));
            const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row1 + off));
            const __m256i bra = _mm256_and_si256(a, mask), gaa = _mm256_srli_epi16(a, 8);
            const __m256i brb = _mm256_and_si256(b, mask), gab = _mm256_srli_epi16(b, 8);
            ya[k] = avx2_luma8(bra, gaa);
            yb[k] = avx2_luma8(brb, gab);
            br[k] = avx2_pair_average(_mm256_add_epi16(bra, brb));
            ga[k] = avx2_pair_average(_mm256_add_epi16(gaa, gab));
        }
        const std::size_t x = 2 * std::size_t(i);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(y0 + x), avx2_pack_bytes(ya, order));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(y1 + x), avx2_pack_bytes(yb, order));
        __m256i cb[2], cr[2];
        for (int h = 0; h < 2; ++h) {
            const __m256i bra = _mm256_unpacklo_epi64(br[2 * h], br[2 * h + 1]);
            const __m256i gaa = _mm256_unpacklo_epi64(ga[2 * h], ga[2 * h + 1]);
            const __m256i ncb = _mm256_add_epi32(_mm256_add_epi32(_mm256_madd_epi16(bra, cb_br), _mm256_madd_epi16(gaa, cb_ga)), round);
            const __m256i ncr = _mm256_add_epi32(_mm256_add_epi32(_mm256_madd_epi16(bra, cr_br), _mm256_madd_epi16(gaa, cr_ga)), round);
            cb[h] = _mm256_add_epi32(avx2_div256_trunc(ncb), round);
            cr[h] = _mm256_add_epi32(avx2_div256_trunc(ncr), round);
        }
        const __m256i cb16 = _mm256_packs_epi32(cb[0], cb[1]);
        const __m256i cr16 = _mm256_packs_epi32(cr[0], cr[1]);
        const __m256i lo = _mm256_unpacklo_epi16(cb16, cr16);
        const __m256i hi = _mm256_unpackhi_epi16(cb16, cr16);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(uv + 2 * std::size_t(i)),
            _mm256_permutevar8x32_epi32(_mm256_packus_epi16(lo, hi), order));
    }
    return i;
}

// 512-bit form for processors with AVX-512 BW, VBMI and VNNI: 64 pixel columns (32 chroma blocks) per step.
// Pixels are taken as signed bytes (value - 128), so one VNNI dot product weighs a whole pixel for luma
// (the weights 25, 129, 66 fit unsigned bytes; the pixels' offset is added back as 128 * 220) and one
// byte multiply-add sums a channel over a pixel pair. Both chroma weight sets sum to zero, so the offset
// drops out of them. Every result lands whole in byte 1 of its 32-bit lane, gathered by one byte permute
// (VBMI):
//   luma:   (sum + 128 + 16 * 256) >> 8;
//   chroma: (sum + 128 + 128 * 256) >> 8, positive; truncation toward zero adds 255 below 128 * 256.
#define MZ_AVX512 gnu::target("avx512f,avx512bw,avx512vbmi,avx512vnni")

// Byte 1 of each lane of (a, b), then of (c, d): 64 bytes.
[[MZ_AVX512]] inline __m512i avx512_gather_byte1(__m512i a, __m512i b, __m512i c, __m512i d, __m512i index)
{
    const __m512i low = _mm512_permutex2var_epi8(a, index, b);
    const __m512i high = _mm512_permutex2var_epi8(c, index, d);
    return _mm512_mask_blend_epi64(0xF0, low, high);
}

[[MZ_AVX512]] std::uint32_t row_pair_avx512(const std::uint8_t* row0, const std::uint8_t* row1, std::uint32_t width,
    std::uint8_t* y0, std::uint8_t* y1, std::uint8_t* uv)
{
    const __m512i to_signed = _mm512_set1_epi8(char(0x80));
    const __m512i y_weights = _mm512_set1_epi32(25 | (129 << 8) | (66 << 16)); // B, G, R, alpha 0
    const __m512i y_base = _mm512_set1_epi32(128 * 220 + 128 + (16 << 8));
    // Each pixel pair [B0 G0 R0 A0 B1 G1 R1 A1] as [B0 B1 G0 G1 R0 R1 A0 A1], summed in 16-bit lanes
    // (alpha weighted 0): lanes b, g, r, 0 per block once both rows are added.
    const __m512i to_pairs = _mm512_set4_epi32(0x0F0B0E0A, 0x0D090C08, 0x07030602, 0x05010400);
    const __m512i pair_weights = _mm512_set1_epi64(0x0000010101010101);
    // Lane 0 of a block gets Cb: 112 b - 74 g, then -38 r from the lanes swapped; lane 1 gets Cr:
    // 112 r, then -18 b - 94 g. So each block's Cb, Cr leave in the NV12 order.
    const __m512i weights = _mm512_set1_epi64(0x0000'0070'FFB6'0070); // 0, 112, -74, 112 (high to low)
    const __m512i swapped_weights = _mm512_set1_epi64(static_cast<long long>(0xFFA2'FFEE'0000'FFDA)); // -94, -18, 0, -38
    const __m512i c_base = _mm512_set1_epi32(128 + (128 << 8));
    const __m512i c_zero = _mm512_set1_epi32(128 << 8);
    const __m512i c_trunc = _mm512_set1_epi32(255);
    alignas(64) std::uint8_t index[64];
    for (int k = 0; k < 64; ++k) {
        const int j = k % 32;
        index[k] = std::uint8_t(4 * (j % 16) + 1 + (j >= 16 ? 64 : 0));
    }
    const __m512i to_bytes = _mm512_load_si512(index);

    // A frame fresh from the X server is not in the cache, and the processor's own prefetch does not
    // keep two rows ahead: the next row pair is asked for while this one is converted (a cold 1080p
    // frame takes twice as long without). Past the frame's end a prefetch is dropped.
    const std::ptrdiff_t next_pair = 2 * (row1 - row0);
    std::uint32_t i = 0;
    for (; 2 * i + 64 <= width; i += 32) {
        __m512i ya[4], yb[4], c[4];
#pragma GCC unroll 4 // keeps the twelve results in registers
        for (int k = 0; k < 4; ++k) {
            const std::size_t off = 8 * std::size_t(i) + 64 * k;
            _mm_prefetch(reinterpret_cast<const char*>(row0 + off + next_pair), _MM_HINT_T0);
            _mm_prefetch(reinterpret_cast<const char*>(row1 + off + next_pair), _MM_HINT_T0);
            const __m512i a = _mm512_xor_si512(_mm512_loadu_si512(row0 + off), to_signed);
            const __m512i b = _mm512_xor_si512(_mm512_loadu_si512(row1 + off), to_signed);
            ya[k] = _mm512_dpbusd_epi32(y_base, y_weights, a);
            yb[k] = _mm512_dpbusd_epi32(y_base, y_weights, b);
            // Sums of four (value - 128) are sum - 512; the arithmetic shift gives average - 128 exactly.
            const __m512i sum = _mm512_add_epi16(_mm512_maddubs_epi16(pair_weights, _mm512_shuffle_epi8(a, to_pairs)),
                _mm512_maddubs_epi16(pair_weights, _mm512_shuffle_epi8(b, to_pairs)));
            const __m512i average = _mm512_srai_epi16(sum, 2);
            // (The all-lanes mask: GCC 12's unmasked swap warns of an undefined register.)
            const __m512i swapped = _mm512_maskz_shuffle_epi32(0xFFFF, average, _MM_PERM_CDAB);
            const __m512i n = _mm512_dpwssd_epi32(_mm512_dpwssd_epi32(c_base, average, weights), swapped, swapped_weights);
            c[k] = _mm512_mask_add_epi32(n, _mm512_cmplt_epu32_mask(n, c_zero), n, c_trunc);
        }
        const std::size_t x = 2 * std::size_t(i);
        _mm512_storeu_si512(y0 + x, avx512_gather_byte1(ya[0], ya[1], ya[2], ya[3], to_bytes));
        _mm512_storeu_si512(y1 + x, avx512_gather_byte1(yb[0], yb[1], yb[2], yb[3], to_bytes));
        _mm512_storeu_si512(uv + x, avx512_gather_byte1(c[0], c[1], c[2], c[3], to_bytes));
    }
    return i;
}
#undef MZ_AVX512

#endif

using RowPairKernel = std::uint32_t (*)(const std::uint8_t*, const std::uint8_t*, std::uint32_t, std::uint8_t*, std::uint8_t*,
    std::uint8_t*);

// The vector part of a row pair; returns the first chroma block left for the scalar tail.
RowPairKernel row_pair_kernel(Nv12Kernel kernel)
{
#if defined(__x86_64__)
    if (kernel == Nv12Kernel::Avx512)
        return row_pair_avx512;
    if (kernel == Nv12Kernel::Avx2)
        return row_pair_avx2;
    if (kernel == Nv12Kernel::Sse2)
        return row_pair_sse2;
#endif
    (void)kernel;
    return nullptr;
}

void convert_planes(Nv12Kernel kernel, const std::uint8_t* bgra, std::size_t row_pitch, std::uint32_t width, std::uint32_t height,
    std::uint8_t* y, std::size_t y_pitch, std::uint8_t* uv, std::size_t uv_pitch)
{
    if (width == 0 || height == 0)
        return;
    const RowPairKernel vector = row_pair_kernel(kernel);
    // Row pairs are converted together: each source pixel is loaded once for its luma and its block.
    for (std::uint32_t j = 0; 2 * j < height; ++j) {
        const std::uint32_t r0 = 2 * j;
        const std::uint32_t r1 = std::min(r0 + 1, height - 1); // an odd last row pairs with itself
        const std::uint8_t* row0 = bgra + row_pitch * r0;
        const std::uint8_t* row1 = bgra + row_pitch * r1;
        std::uint8_t* y0 = y + y_pitch * r0;
        std::uint8_t* y1 = y + y_pitch * r1;
        std::uint8_t* dst = uv + uv_pitch * j;
        const std::uint32_t block = vector ? vector(row0, row1, width, y0, y1, dst) : 0;
        luma_row_scalar(row0, 2 * block, width, y0);
        luma_row_scalar(row1, 2 * block, width, y1);
        chroma_row_scalar(row0, row1, block, width, dst);
    }
}

// Chosen once from the processor's features, so the program still runs on any x86-64.
Nv12Kernel detect_best_kernel()
{
#if defined(__x86_64__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("avx512vnni"))
        return Nv12Kernel::Avx512;
    return __builtin_cpu_supports("avx2") ? Nv12Kernel::Avx2 : Nv12Kernel::Sse2;
#else
    return Nv12Kernel::Scalar;
#endif
}

} // namespace

std::size_t nv12_length(std::uint32_t width, std::uint32_t height)
{
    const std::size_t w = width, h = height;
    return w * h + 2 * ((w + 1) / 2) * ((h + 1) / 2);
}

Nv12Kernel best_nv12_kernel()
{
    static const Nv12Kernel best = detect_best_kernel();
    return best;
}

bool nv12_kernel_available(Nv12Kernel kernel)
{
    switch (kernel) {
    case Nv12Kernel::Scalar: return true;
    case Nv12Kernel::Sse2: return row_pair_kernel(kernel) != nullptr;
    case Nv12Kernel::Avx2: return best_nv12_kernel() == Nv12Kernel::Avx2 || best_nv12_kernel() == Nv12Kernel::Avx512;
    case Nv12Kernel::Avx512: return best_nv12_kernel() == Nv12Kernel::Avx512;
    }
    return false;
}

void convert_bgra_to_nv12_planes(const std::uint8_t* bgra, std::size_t row_pitch, std::uint32_t width, std::uint32_t height,
    std::uint8_t* y, std::size_t y_pitch, std::uint8_t* uv, std::size_t uv_pitch)
{
    convert_planes(best_nv12_kernel(), bgra, row_pitch, width, height, y, y_pitch, uv, uv_pitch);
}

void convert_bgra_to_nv12_with(Nv12Kernel kernel, const std::uint8_t* bgra, std::size_t row_pitch, std::uint32_t width,
    std::uint32_t height, std::vector<std::uint8_t>& out)
{
    if (!nv12_kernel_available(kernel))
        kernel = best_nv12_kernel();
    out.resize(nv12_length(width, height));
    const std::size_t luma = std::size_t(width) * height;
    convert_planes(kernel, bgra, row_pitch, width, height, out.data(), width, out.data() + luma, 2 * ((std::size_t(width) + 1) / 2));
}

void convert_bgra_to_nv12(const std::uint8_t* bgra, std::size_t row_pitch, std::uint32_t width, std::uint32_t height,
    std::vector<std::uint8_t>& out)
{
    convert_bgra_to_nv12_with(best_nv12_kernel(), bgra, row_pitch, width, height, out);
}

void convert_bgra_to_nv12_scalar(const std::uint8_t* bgra, std::size_t row_pitch, std::uint32_t width, std::uint32_t height,
    std::vector<std::uint8_t>& out)
{
    convert_bgra_to_nv12_with(Nv12Kernel::Scalar, bgra, row_pitch, width, height, out);
}

} // namespace mz::window_capture
