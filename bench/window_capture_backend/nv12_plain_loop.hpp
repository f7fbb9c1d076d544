#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace mz::bench {

// BGRA -> NV12 with the converter's formula as plain loops (the benchmark's references): compiled -O3
// for any x86-64, and -O3 -march=native.
void convert_plain_loop(const std::uint8_t* bgra, std::size_t row_pitch, std::uint32_t width, std::uint32_t height,
    std::vector<std::uint8_t>& out);
void convert_plain_loop_native(const std::uint8_t* bgra, std::size_t row_pitch, std::uint32_t width, std::uint32_t height,
    std::vector<std::uint8_t>& out);

} // namespace mz::bench
