// BGRA -> NV12 conversion of one 1080p frame: the vector path against the plain formula.
#include "window_capture/nv12_converter.hpp"

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

using namespace mz::window_capture;

namespace {

std::vector<std::uint8_t> frame_1080p()
{
    std::mt19937 rng(1);
    std::vector<std::uint8_t> px(1920u * 1080 * 4);
    for (auto& b : px)
        b = static_cast<std::uint8_t>(rng());
    return px;
}

void BM_ConvertBgraToNv12_1080p(benchmark::State& state)
{
    const auto px = frame_1080p();
    std::vector<std::uint8_t> out;
    for (auto _ : state) {
        convert_bgra_to_nv12(px.data(), 1920 * 4, 1920, 1080, out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(px.size()));
}
BENCHMARK(BM_ConvertBgraToNv12_1080p)->Unit(benchmark::kMillisecond);

void BM_ConvertBgraToNv12_1080p_Scalar(benchmark::State& state)
{
    const auto px = frame_1080p();
    std::vector<std::uint8_t> out;
    for (auto _ : state) {
        convert_bgra_to_nv12_scalar(px.data(), 1920 * 4, 1920, 1080, out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(px.size()));
}
BENCHMARK(BM_ConvertBgraToNv12_1080p_Scalar)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
