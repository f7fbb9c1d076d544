#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace mz::bench {

// BGRA -> NV12 with the converter's formula as plain loops compiled -O3 (the benchmark's reference).
void convert_plain_loop(const std::uint8_t* bgra, std::size_t row_pitch, std::uint32_t width, std::uint32_t height,
                        std::vector<std::uint8_t>& out);

} // namespace mz::bench
