// BGRA -> NV12 conversion of one 1080p frame: the converter (the widest kernel this processor runs, and
// its SSE2 kernel) against the same formula as plain loops compiled -O3 and against libswscale.
// CPU time of the converting thread; the last line gives the ratios ours / peer.
#include "support/bench_report.hpp"
#include "window_capture/nv12_converter.hpp"
#include "window_capture_backend/nv12_plain_loop.hpp"

#include <benchmark/benchmark.h>

extern "C" {
#include <libswscale/swscale.h>
}

#include <functional>
#include <map>
#include <random>
#include <vector>

using namespace mz::window_capture;

namespace {

constexpr std::uint32_t kWidth = 1920, kHeight = 1080;

const std::vector<std::uint8_t>& frame_1080p()
{
    static const std::vector<std::uint8_t> px = [] {
        std::mt19937 rng(1);
        std::vector<std::uint8_t> bytes(std::size_t(kWidth) * kHeight * 4);
        for (auto& b : bytes)
            b = static_cast<std::uint8_t>(rng());
        return bytes;
    }();
    return px;
}

// CPU time and frames of every run of a benchmark, the library's short trial runs included: the figure
// is their sum over their frames, so the long final run weighs the most.
struct CpuTotal {
    double ms = 0;
    double frames = 0;
    double per_frame() const { return frames > 0 ? ms / frames : 0; }
};
std::map<std::string, CpuTotal> g_cpu;

void measure(benchmark::State& state, const std::string& name, const std::function<void()>& convert)
{
    convert(); // the source frame made and the output buffer's pages touched before the clock starts
    const double before = mz::bench::thread_cpu_seconds();
    for (auto _ : state)
        convert();
    g_cpu[name].ms += (mz::bench::thread_cpu_seconds() - before) * 1e3;
    g_cpu[name].frames += double(state.iterations());
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(frame_1080p().size()));
}

void BM_Converter(benchmark::State& state)
{
    std::vector<std::uint8_t> out;
    state.SetLabel(best_nv12_kernel() == Nv12Kernel::Avx2 ? "AVX2" : "SSE2");
    measure(state, "ours", [&] {
        convert_bgra_to_nv12(frame_1080p().data(), kWidth * 4, kWidth, kHeight, out);
        benchmark::DoNotOptimize(out.data());
    });
}
BENCHMARK(BM_Converter)->Unit(benchmark::kMillisecond);

void BM_ConverterSse2Kernel(benchmark::State& state)
{
    std::vector<std::uint8_t> out;
    measure(state, "sse2", [&] {
        convert_bgra_to_nv12_with(Nv12Kernel::Sse2, frame_1080p().data(), kWidth * 4, kWidth, kHeight, out);
        benchmark::DoNotOptimize(out.data());
    });
}
BENCHMARK(BM_ConverterSse2Kernel)->Unit(benchmark::kMillisecond);

void BM_PlainLoopO3(benchmark::State& state)
{
    std::vector<std::uint8_t> out, ours;
    mz::bench::convert_plain_loop(frame_1080p().data(), kWidth * 4, kWidth, kHeight, out);
    convert_bgra_to_nv12(frame_1080p().data(), kWidth * 4, kWidth, kHeight, ours);
    if (out != ours) {
        state.SkipWithError("the plain loop and the converter disagree");
        return;
    }
    measure(state, "plain_loop", [&] {
        mz::bench::convert_plain_loop(frame_1080p().data(), kWidth * 4, kWidth, kHeight, out);
        benchmark::DoNotOptimize(out.data());
    });
}
BENCHMARK(BM_PlainLoopO3)->Unit(benchmark::kMillisecond);

void BM_Libswscale(benchmark::State& state)
{
    SwsContext* context = sws_getContext(int(kWidth), int(kHeight), AV_PIX_FMT_BGRA, int(kWidth), int(kHeight), AV_PIX_FMT_NV12,
                                         SWS_POINT, nullptr, nullptr, nullptr);
    if (!context) {
        state.SkipWithError("libswscale has no BGRA -> NV12 path");
        return;
    }
    std::vector<std::uint8_t> out(nv12_length(kWidth, kHeight));
    const std::uint8_t* src[4] = { frame_1080p().data() };
    const int src_stride[4] = { int(kWidth * 4) };
    std::uint8_t* dst[4] = { out.data(), out.data() + std::size_t(kWidth) * kHeight };
    const int dst_stride[4] = { int(kWidth), int(kWidth) };
    measure(state, "swscale", [&] {
        sws_scale(context, src, src_stride, 0, int(kHeight), dst, dst_stride);
        benchmark::DoNotOptimize(out.data());
    });
    sws_freeContext(context);
}
BENCHMARK(BM_Libswscale)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    const auto ms = [](const char* name) { return g_cpu[name].per_frame(); };
    if (ms("ours") <= 0 || ms("plain_loop") <= 0 || ms("swscale") <= 0)
        return 0;
    std::printf("\nBGRA -> NV12 1080p, CPU ms per frame (over %.0f frames of ours): ours %.3f, SSE2 kernel %.3f, "
                "plain loop -O3 %.3f, libswscale %.3f\n",
                g_cpu["ours"].frames, ms("ours"), ms("sse2"), ms("plain_loop"), ms("swscale"));
    mz::bench::print_ratio_line("nv12-1080p", { { "ours/plain_loop", ms("ours") / ms("plain_loop") },
                                               { "ours/swscale", ms("ours") / ms("swscale") },
                                               { "sse2/plain_loop", ms("sse2") / ms("plain_loop") } });
    return 0;
}
