// Replay buffer and clip export benchmarks.
//
//  - push: steady state of a full 300 s buffer, every push evicting (target: under 1 us per packet);
//  - snapshot: a full 300 s window (18,000 packets) with the allocations it makes, proving that no
//    packet byte is copied;
//  - memory: what a full buffer holds at 8 and 12 Mbit/s against its packet bytes (target: within
//    1.15 x the packet bytes plus a small baseline);
//  - export: 10, 30 and 60 s windows of 1080p60 at 8 Mbit/s. Ours is plan + write with the SHA-256
//    fingerprint taken as the bytes are written (fsync apart, the fingerprint's own share and a
//    read-back fingerprint shown beside it); the peer is `ffmpeg -c copy` remuxing the same frames in
//    the same run, as its copy loop alone (its -benchmark time, start-up excluded) and as the whole
//    process (target: ours / copy loop <= 0.6), and its copy loop again from the same packets already
//    framed, which spares it the H.264 parser as the encoder spares us. Its loop time comes in whole
//    milliseconds: at 10 s that alone moves a ratio by about 5 %.
#include "replay/mp4_writer.hpp"
#include "replay/receipt_capture.hpp"
#include "replay/receipt_fingerprint.hpp"

#include "support/bench_report.hpp"
#include "support/ffmpeg_copy_loop.hpp"

#include "fakes/temp_dir.hpp"
#include "replay/replay_fixture.hpp"

#include <algorithm>
#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <malloc.h>
#include <map>
#include <new>

// ---- allocation counting (whole program) -------------------------------------------------------------
// NB: gcc sees the inlined malloc/free pair through the replaced operators and warns wrongly.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
std::atomic<std::uint64_t> g_allocations { 0 };
std::atomic<std::int64_t> g_live_bytes { 0 };
} // namespace

void* operator new(std::size_t size)
{
    void* p = std::malloc(size ? size : 1);
    if (!p)
        throw std::bad_alloc();
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    g_live_bytes.fetch_add(std::int64_t(malloc_usable_size(p)), std::memory_order_relaxed);
    return p;
}
void operator delete(void* p) noexcept
{
    if (!p)
        return;
    g_live_bytes.fetch_sub(std::int64_t(malloc_usable_size(p)), std::memory_order_relaxed);
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept
{
    operator delete(p);
}
void* operator new[](std::size_t size)
{
    return operator new(size);
}
void operator delete[](void* p) noexcept
{
    operator delete(p);
}
void operator delete[](void* p, std::size_t) noexcept
{
    operator delete(p);
}

namespace {

using namespace mz::window_capture;
using namespace mz::replay_fixture;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t kFrame = 166'667; // about 1/60 s in 100-ns units

// Access-unit sizes of an encoder at `mbps`: a keyframe every 60 frames, eight times a P frame.
std::size_t frame_size(std::int64_t frame, double mbps)
{
    const double per_second = mbps * 1e6 / 8;
    const double p_size = per_second / (59 + 8);
    return std::size_t(frame % 60 == 0 ? p_size * 8 : p_size);
}

SharedBytes block(std::size_t size)
{
    return SharedBytes::build(size, [](std::span<std::byte> out) { std::fill(out.begin(), out.end(), std::byte(0x5A)); });
}

void fill_300_seconds(ReplayBuffer& buffer, double mbps, std::int64_t& frame)
{
    for (std::int64_t end = frame + 300 * 60; frame < end; ++frame)
        (void)push_replay_packet(buffer, { block(frame_size(frame, mbps)), frame * kFrame, kFrame, frame % 60 == 0 });
}

void BM_PushSteadyStateWithEviction(benchmark::State& state)
{
    // Blocks are made up front and shared: the encoder's own copy is not the buffer's cost.
    std::vector<SharedBytes> pool;
    for (std::int64_t i = 0; i < 60; ++i)
        pool.push_back(block(frame_size(i, 8)));
    ReplayBuffer buffer;
    std::int64_t frame = 0;
    for (; frame < 300 * 60; ++frame)
        (void)push_replay_packet(buffer, { pool[frame % 60], frame * kFrame, kFrame, frame % 60 == 0 });
    const auto evicted_before = buffer.evicted_packets;
    for (auto _ : state) {
        auto pushed = push_replay_packet(buffer, { pool[frame % 60], frame * kFrame, kFrame, frame % 60 == 0 });
        benchmark::DoNotOptimize(pushed);
        ++frame;
    }
    state.counters["held"] = double(buffer.packets.size());
    state.counters["evicted_per_push"] = double(buffer.evicted_packets - evicted_before) / double(state.iterations());
}
BENCHMARK(BM_PushSteadyStateWithEviction);

void BM_SnapshotFull300Seconds(benchmark::State& state)
{
    ReplayBuffer buffer;
    std::int64_t frame = 0;
    fill_300_seconds(buffer, 8, frame);
    // Everything the buffer holds: from its front keyframe to the end of its newest packet.
    const std::int64_t start = buffer.packets.front().pts;
    const std::int64_t end = buffer.packets.back().pts + buffer.packets.back().duration;
    std::uint64_t allocations = 0;
    std::int64_t bytes = 0;
    std::size_t selected = 0;
    for (auto _ : state) {
        auto a0 = g_allocations.load();
        auto b0 = g_live_bytes.load();
        auto snap = snapshot_replay_window(buffer, start, end);
        allocations = g_allocations.load() - a0;
        bytes = g_live_bytes.load() - b0;
        if (!snap) {
            state.SkipWithError(to_string(snap.error()));
            return;
        }
        selected = snap->packets.size();
        benchmark::DoNotOptimize(snap);
    }
    state.counters["packets"] = double(selected);
    state.counters["allocations"] = double(allocations);
    state.counters["allocated_bytes"] = double(bytes);
    state.counters["packet_bytes"] = double(buffer.total_bytes);
}
BENCHMARK(BM_SnapshotFull300Seconds)->Unit(benchmark::kMicrosecond);

void BM_MemoryOfAFullBuffer(benchmark::State& state)
{
    const double mbps = double(state.range(0));
    for (auto _ : state) {
        const std::int64_t live0 = g_live_bytes.load();
        ReplayBuffer buffer;
        std::int64_t frame = 0;
        fill_300_seconds(buffer, mbps, frame);
        fill_300_seconds(buffer, mbps, frame); // a second pass: steady state after eviction
        const double held = double(g_live_bytes.load() - live0);
        state.counters["packets"] = double(buffer.packets.size());
        state.counters["packet_MB"] = double(buffer.total_bytes) / 1e6;
        state.counters["held_MB"] = held / 1e6;
        state.counters["overhead_MB"] = (held - double(buffer.total_bytes)) / 1e6;
        state.counters["ratio"] = held / double(buffer.total_bytes);
    }
}
BENCHMARK(BM_MemoryOfAFullBuffer)->Arg(8)->Arg(12)->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- export side by side with ffmpeg -c copy ---------------------------------------------------------

const std::filesystem::path kCache = MZ_BENCH_CACHE_DIR;

int run_quiet(const std::string& command)
{
    return std::system((command + " >/dev/null 2>&1").c_str());
}

// 60 s (plus one GOP of margin) of 1080p60 at 8 Mbit/s CBR, Constrained Baseline, AUDs, repeated
// headers, GOP 60: what the capture encoders produce.
const std::filesystem::path& stream_1080p60()
{
    static const std::filesystem::path path = [] {
        auto p = kCache / "export-1080p60-8mbps.h264";
        if (!std::filesystem::exists(p)) {
            std::fprintf(stderr, "encoding %s (once)...\n", p.c_str());
            run_quiet("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=60 -t 61 -pix_fmt yuv420p "
                      "-c:v libx264 -preset ultrafast -profile:v baseline -x264-params "
                      "aud=1:repeat-headers=1:keyint=60:min-keyint=60:scenecut=0:bframes=0:nal-hrd=cbr:force-cfr=1 "
                      "-b:v 8M -minrate 8M -maxrate 8M -bufsize 4M -f h264 '"
                + p.string() + ".tmp' && mv '" + p.string() + ".tmp' '" + p.string() + "'");
        }
        return p;
    }();
    return path;
}

// The same stream with its access units already framed (NUT holds them as they are, Annex B): ffmpeg
// then copies packets without running its H.264 parser to find frame boundaries, as our export gets
// them framed from the encoder. The conversion to length-prefixed NAL units stays in its MP4 muxer.
const std::filesystem::path& framed_1080p60()
{
    static const std::filesystem::path path = [] {
        auto p = kCache / "export-1080p60-8mbps.nut";
        if (!std::filesystem::exists(p))
            run_quiet("ffmpeg -nostdin -v error -y -framerate 60 -i '" + stream_1080p60().string() + "' -c copy -f nut '"
                + p.string() + ".tmp' && mv '" + p.string() + ".tmp' '" + p.string() + "'");
        return p;
    }();
    return path;
}

// Times the sync calls of an export so they can be reported apart from planning and writing.
class TimedFileOps final : public ForwardingFileOps {
public:
    double sync_seconds = 0;
    mz::platform::SysResult<> fsync(int fd) override
    {
        return timed([&] { return real.fsync(fd); });
    }
    mz::platform::SysResult<> fsync_dir(const std::filesystem::path& d) override
    {
        return timed([&] { return real.fsync_dir(d); });
    }

private:
    template <typename F> mz::platform::SysResult<> timed(F f)
    {
        auto t0 = Clock::now();
        auto r = f();
        sync_seconds += std::chrono::duration<double>(Clock::now() - t0).count();
        return r;
    }
};

struct ExportFigures {
    std::vector<double> plan_and_write, sync, fingerprint_share, reread_fingerprint, ffmpeg_loop, ffmpeg_process, ffmpeg_framed_loop;
};
std::map<int, ExportFigures> g_figures; // by window length in seconds

struct LoadedWindow {
    ReplayBuffer buffer;
    Bytes sequence_header;
};

const LoadedWindow& loaded_window()
{
    static const LoadedWindow window = [] {
        LoadedWindow w;
        auto stream = split_stream(read_file(stream_1080p60()));
        w.sequence_header = stream.sequence_header;
        for (auto& packet : packets_on_grid(stream.access_units)) {
            note_nal_ranges(packet); // as the encoders store them
            (void)push_replay_packet(w.buffer, std::move(packet));
        }
        return w;
    }();
    return window;
}

double seconds_since(Clock::time_point t0)
{
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

using mz::bench::ffmpeg_copy_loop_seconds;

void BM_ExportWindow1080p60(benchmark::State& state)
{
    const int seconds = int(state.range(0));
    const LoadedWindow& window = loaded_window();
    if (window.buffer.packets.empty()) {
        state.SkipWithError("no 1080p60 stream (ffmpeg missing?)");
        return;
    }
    auto dir = kCache / "export-out";
    std::filesystem::create_directories(dir);
    ExportFigures& figures = g_figures[seconds];
    int n = 0;
    for (auto _ : state) {
        auto clip = dir / ("clip-" + std::to_string(n++) + ".mp4");
        std::filesystem::remove(clip);
        auto snap = snapshot_replay_window(window.buffer, 0, grid_pts(60 * seconds));
        auto input = make_input(std::move(*snap), window.sequence_header, 1920, 1080);

        TimedFileOps ops;
        auto t0 = Clock::now();
        auto outcome = export_replay_mp4(std::move(input), clip, ops);
        double total = seconds_since(t0);
        if (!outcome || !outcome->file) {
            state.SkipWithError(outcome ? "the writer gave no fingerprint" : outcome.error().message.c_str());
            return;
        }
        figures.plan_and_write.push_back(total - ops.sync_seconds);
        figures.sync.push_back(ops.sync_seconds);
        state.SetIterationTime(total - ops.sync_seconds);

        // The fingerprint alone: hashing the same bytes from memory (the writer hashes beside its writes).
        const Bytes bytes = read_file(clip);
        auto t_share = Clock::now();
        StreamFingerprint share;
        share.update(bytes);
        benchmark::DoNotOptimize(share.finish());
        figures.fingerprint_share.push_back(seconds_since(t_share));
        auto t_fp = Clock::now();
        auto reread = file_fingerprint(clip);
        benchmark::DoNotOptimize(reread);
        figures.reread_fingerprint.push_back(seconds_since(t_fp));
        if (!reread || *reread != *outcome->file)
            state.SkipWithError("the written fingerprint differs from the file's");
        state.counters["clip_MB"] = double(outcome->file->size) / 1e6;
        state.counters["packets"] = double(outcome->packet_count);
        std::filesystem::remove(clip);

        // The same frames remuxed by ffmpeg, in the same run.
        auto remux = dir / "ffmpeg-copy.mp4";
        auto t_ff = Clock::now();
        const double loop = ffmpeg_copy_loop_seconds("-framerate 60 -i '" + stream_1080p60().string() + "' -frames:v "
            + std::to_string(60 * seconds) + " -c copy -f mp4 '" + remux.string() + "'");
        figures.ffmpeg_process.push_back(seconds_since(t_ff));
        figures.ffmpeg_loop.push_back(loop);
        const double framed = ffmpeg_copy_loop_seconds("-i '" + framed_1080p60().string() + "' -frames:v "
            + std::to_string(60 * seconds) + " -c copy -f mp4 '" + remux.string() + "'");
        figures.ffmpeg_framed_loop.push_back(framed);
        if (loop < 0 || framed < 0)
            state.SkipWithError("ffmpeg -c copy failed");
        std::filesystem::remove(remux);
    }
}
BENCHMARK(BM_ExportWindow1080p60)->Arg(10)->Arg(30)->Arg(60)->UseManualTime()->Iterations(7)->Unit(benchmark::kMillisecond);

void print_export_summary()
{
    using mz::bench::median;
    std::vector<std::pair<std::string, double>> ratios;
    for (const auto& [seconds, f] : g_figures) {
        if (f.ffmpeg_loop.empty())
            continue;
        const double ours = median(f.plan_and_write), loop = median(f.ffmpeg_loop), whole = median(f.ffmpeg_process);
        std::printf("\nexport of a %d s 1080p60 8 Mbit/s window, medians of %zu runs (ms):\n", seconds, f.ffmpeg_loop.size());
        std::printf("  plan + write, fingerprinted as written %8.2f (SHA-256 alone, from memory: %.2f)\n", ours * 1e3,
            median(f.fingerprint_share) * 1e3);
        std::printf("  fsync (file + folder)                  %8.2f\n", median(f.sync) * 1e3);
        std::printf("  SHA-256 re-reading the clip            %8.2f\n", median(f.reread_fingerprint) * 1e3);
        std::printf("  ffmpeg -c copy loop (start-up excluded)%8.2f\n", loop * 1e3);
        std::printf("  ffmpeg -c copy whole process           %8.2f\n", whole * 1e3);
        const double framed = median(f.ffmpeg_framed_loop);
        std::printf("  ffmpeg -c copy loop, framed packets in %8.2f (no H.264 parser: the peer at its best)\n", framed * 1e3);
        const std::string tag = std::to_string(seconds) + "s";
        ratios.push_back({ "ours/loop_" + tag, ours / loop });
        ratios.push_back({ "ours/framed_loop_" + tag, ours / framed });
        // The floor: hashing the clip's bytes alone, which ours cannot go below.
        const double hash = median(f.fingerprint_share);
        ratios.push_back({ "sha256/loop_" + tag, hash / loop });
        ratios.push_back({ "sha256/framed_loop_" + tag, hash / framed });
        ratios.push_back({ "ours/process_" + tag, ours / whole });
        ratios.push_back({ "ours+fsync/loop_" + tag, (ours + median(f.sync)) / loop });
    }
    if (!ratios.empty())
        mz::bench::print_ratio_line("export-1080p60", ratios);
}

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    print_export_summary();
    return 0;
}
