// BGRA -> NV12 conversion of 1080p frames: the converter (the widest kernel this processor runs, and each
// narrower kernel) against the same formula as plain loops compiled -O3 for any x86-64 and -O3
// -march=native, against libswscale, and a plain copy of the frame for the memory's own speed. Warm: one
// source frame, again and again (it stays in the cache); cold: eight frames in turn, 66 MB, more than
// the cache holds, as frames fresh from the X server are. CPU time of the converting thread; the last
// lines give the ratios ours / peer with their goals.
#include "support/bench_report.hpp"
#include "window_capture/nv12_converter.hpp"
#include "window_capture_backend/nv12_plain_loop.hpp"

#include <benchmark/benchmark.h>

extern "C" {
#include <libswscale/swscale.h>
}

#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <vector>

using namespace mz::window_capture;

namespace {

constexpr std::uint32_t kWidth = 1920, kHeight = 1080;
constexpr std::size_t kFrameBytes = std::size_t(kWidth) * kHeight * 4;
constexpr int kColdFrames = 8;

// kColdFrames different frames of noise, one after the other.
const std::vector<std::uint8_t>& frames()
{
    static const std::vector<std::uint8_t> px = [] {
        std::mt19937 rng(1);
        std::vector<std::uint8_t> bytes(kFrameBytes * kColdFrames);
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

using Convert = std::function<void(const std::uint8_t* source, std::vector<std::uint8_t>& out)>;

void measure(benchmark::State& state, const std::string& name, bool cold, const Convert& convert)
{
    std::vector<std::uint8_t> out, reference;
    convert(frames().data(), out); // the output buffer's pages touched before the clock starts
    convert_bgra_to_nv12_scalar(frames().data(), kWidth * 4, kWidth, kHeight, reference);
    if (name != "copy" && name != "swscale" && out != reference) {
        state.SkipWithError("differs from the scalar formula");
        return;
    }
    int next = 0;
    const double before = mz::bench::thread_cpu_seconds();
    for (auto _ : state) {
        convert(frames().data() + (cold ? kFrameBytes * std::size_t(next) : 0), out);
        next = (next + 1) % kColdFrames;
        benchmark::DoNotOptimize(out.data());
    }
    auto& total = g_cpu[name + (cold ? "_cold" : "_warm")];
    total.ms += (mz::bench::thread_cpu_seconds() - before) * 1e3;
    total.frames += double(state.iterations());
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(kFrameBytes));
}

Convert with_kernel(Nv12Kernel kernel)
{
    return [kernel](const std::uint8_t* source, std::vector<std::uint8_t>& out) {
        convert_bgra_to_nv12_with(kernel, source, kWidth * 4, kWidth, kHeight, out);
    };
}

Convert plain(void (*loop)(const std::uint8_t*, std::size_t, std::uint32_t, std::uint32_t, std::vector<std::uint8_t>&))
{
    return [loop](const std::uint8_t* source, std::vector<std::uint8_t>& out) { loop(source, kWidth * 4, kWidth, kHeight, out); };
}

void copy_frame(const std::uint8_t* source, std::vector<std::uint8_t>& out)
{
    out.resize(kFrameBytes);
    std::memcpy(out.data(), source, kFrameBytes);
}

void swscale(const std::uint8_t* source, std::vector<std::uint8_t>& out)
{
    static SwsContext* context = sws_getContext(int(kWidth), int(kHeight), AV_PIX_FMT_BGRA, int(kWidth), int(kHeight),
        AV_PIX_FMT_NV12, SWS_POINT, nullptr, nullptr, nullptr);
    out.resize(nv12_length(kWidth, kHeight));
    if (!context)
        return;
    const std::uint8_t* src[4] = { source };
    const int src_stride[4] = { int(kWidth * 4) };
    std::uint8_t* dst[4] = { out.data(), out.data() + std::size_t(kWidth) * kHeight };
    const int dst_stride[4] = { int(kWidth), int(kWidth) };
    sws_scale(context, src, src_stride, 0, int(kHeight), dst, dst_stride);
}

const char* kernel_name(Nv12Kernel kernel)
{
    switch (kernel) {
    case Nv12Kernel::Scalar: return "scalar";
    case Nv12Kernel::Sse2: return "SSE2";
    case Nv12Kernel::Avx2: return "AVX2";
    case Nv12Kernel::Avx512: return "AVX-512";
    }
    return "?";
}

void register_all()
{
    std::vector<std::pair<std::string, Convert>> cases = {
        { "ours", with_kernel(best_nv12_kernel()) },
        { "plain_native", plain(mz::bench::convert_plain_loop_native) },
        { "plain_portable", plain(mz::bench::convert_plain_loop) },
        { "copy", copy_frame },
        { "swscale", swscale },
    };
    for (auto kernel : { Nv12Kernel::Avx2, Nv12Kernel::Sse2 })
        if (kernel != best_nv12_kernel() && nv12_kernel_available(kernel))
            cases.push_back({ kernel_name(kernel), with_kernel(kernel) });
    for (bool cold : { false, true })
        for (const auto& [name, convert] : cases)
            benchmark::RegisterBenchmark((name + (cold ? "/cold" : "/warm")).c_str(), [name, cold, convert](benchmark::State& state) {
                measure(state, name, cold, convert);
            })->Unit(benchmark::kMillisecond);
}

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    register_all();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    const auto ms = [](const std::string& name) { return g_cpu[name].per_frame(); };
    for (const char* cache : { "warm", "cold" }) {
        const std::string at = std::string("_") + cache;
        if (ms("ours" + at) <= 0 || ms("plain_native" + at) <= 0 || ms("plain_portable" + at) <= 0)
            continue;
        std::printf("\nBGRA -> NV12 1080p %s, CPU ms per frame: ours (%s) %.3f, AVX2 %.3f, SSE2 %.3f, plain loop -O3 "
                    "-march=native %.3f, plain loop -O3 %.3f, libswscale %.3f, frame copy %.3f\n",
            cache, kernel_name(best_nv12_kernel()), ms("ours" + at), ms("AVX2" + at), ms("SSE2" + at), ms("plain_native" + at),
            ms("plain_portable" + at), ms("swscale" + at), ms("copy" + at));
        mz::bench::print_ratio_line(std::string("nv12-1080p-") + cache,
            { { "ours/plain_native(goal<=1.00)", ms("ours" + at) / ms("plain_native" + at) },
                { "ours/plain_portable(goal<=0.45)", ms("ours" + at) / ms("plain_portable" + at) },
                { "ours/swscale", ms("ours" + at) / ms("swscale" + at) }, { "ours/copy", ms("ours" + at) / ms("copy" + at) } });
    }
    return 0;
}
