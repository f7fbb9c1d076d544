#pragma once
// CPU BGRA -> NV12 conversion with fixed-point BT.601 (limited range), bit-exact with the scalar formula:
//   Y  = ((66 R + 129 G + 25 B + 128) >> 8) + 16
//   Cb = (-38 R - 74 G + 112 B + 128) / 256 + 128   (2x2 block averages, division truncating toward 0)
//   Cr = (112 R - 94 G - 18 B + 128) / 256 + 128
// A chroma block past the last column or row repeats the last one. The vector kernels (AVX-512 BW/VBMI/VNNI or
// AVX2 where the processor has them, else SSE2) and the scalar formula give identical bytes; tests pin each of them.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace mz::window_capture {

// Bytes of an NV12 frame: luma w*h, then ceil(h/2) rows of 2*ceil(w/2) interleaved Cb,Cr bytes.
std::size_t nv12_length(std::uint32_t width, std::uint32_t height);

// Converts the top-left width x height pixels of `bgra` (rows `row_pitch` bytes apart, row_pitch >= width*4)
// into `out`, which is resized to nv12_length(width, height). Storage of `out` is reused between calls.
void convert_bgra_to_nv12(const std::uint8_t* bgra, std::size_t row_pitch, std::uint32_t width, std::uint32_t height,
    std::vector<std::uint8_t>& out);

// Same into caller-provided planes (y: y_pitch bytes per row; uv: uv_pitch bytes per row).
void convert_bgra_to_nv12_planes(const std::uint8_t* bgra, std::size_t row_pitch, std::uint32_t width, std::uint32_t height,
    std::uint8_t* y, std::size_t y_pitch, std::uint8_t* uv, std::size_t uv_pitch);

enum class Nv12Kernel { Scalar, Sse2, Avx2, Avx512 };

// The kernel conversions use: the widest this processor runs (detected once).
Nv12Kernel best_nv12_kernel();
bool nv12_kernel_available(Nv12Kernel kernel);

// Converts with a given kernel (tests and benchmarks); one this processor lacks falls back to the best.
void convert_bgra_to_nv12_with(Nv12Kernel kernel, const std::uint8_t* bgra, std::size_t row_pitch, std::uint32_t width,
    std::uint32_t height, std::vector<std::uint8_t>& out);

// The plain formula, one pixel or block at a time; reference for tests and benchmarks.
void convert_bgra_to_nv12_scalar(const std::uint8_t* bgra, std::size_t row_pitch, std::uint32_t width, std::uint32_t height,
    std::vector<std::uint8_t>& out);

} // namespace mz::window_capture
