// handle_export from call to answer for 10, 30 and 60 s windows at 1080p60 (8 Mbit/s), while a worker
// thread keeps capturing: it appends one access unit to the replay buffer every 1/60 s and serves export
// commands between them, as the capture worker does. The time covers the window mapping, the hand-off,
// the snapshot, the MP4 write with its syncs, the fingerprint and the receipt, and is broken down into
// those steps. The peer is ffmpeg's copy loop of the same frames into an MP4 plus one fsync of it.
#include "capture_coordinator/export_harness.hpp"

#include "replay/replay_fixture.hpp"

#include <benchmark/benchmark.h>

#include "support/bench_report.hpp"
#include "support/ffmpeg_copy_loop.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

namespace mz::export_test {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;
namespace fixture = replay_fixture;

const std::filesystem::path kCache = MZ_BENCH_CACHE_DIR;

// The same stream and file as the replay benchmarks: 61 s, Constrained Baseline, AUDs, GOP 60, CBR.
std::filesystem::path stream_1080p60()
{
    auto p = kCache / "export-1080p60-8mbps.h264";
    if (!std::filesystem::exists(p)) {
        std::filesystem::create_directories(kCache);
        std::fprintf(stderr, "encoding %s (once)...\n", p.c_str());
        std::string command = "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=60 -t 61 -pix_fmt yuv420p "
                              "-c:v libx264 -preset ultrafast -profile:v baseline -x264-params "
                              "aud=1:repeat-headers=1:keyint=60:min-keyint=60:scenecut=0:bframes=0:nal-hrd=cbr:force-cfr=1 "
                              "-b:v 8M -minrate 8M -maxrate 8M -bufsize 4M -f h264 '"
            + p.string() + ".tmp' >/dev/null 2>&1 && mv '" + p.string() + ".tmp' '" + p.string() + "'";
        (void)std::system(command.c_str());
    }
    return p;
}

// The harness's worker played by a thread that keeps capturing.
class RunningCapture {
public:
    explicit RunningCapture(const fixture::H264Stream& stream)
        : m_stream(stream)
    {
        (void)m_harness.encoder.store.with_locked([&](wc::ReplayStore& s) {
            s.buffer = wc::ReplayBuffer {};
            s.sequence_header.assign(reinterpret_cast<const std::uint8_t*>(stream.sequence_header.data()),
                reinterpret_cast<const std::uint8_t*>(stream.sequence_header.data()) + stream.sequence_header.size());
        });
        for (std::size_t i = 0; i < stream.access_units.size(); ++i)
            push(i);
        m_thread = std::thread([this] { run(); });
    }
    ~RunningCapture()
    {
        m_stop = true;
        m_thread.join();
    }

    ExportHarness& harness() { return m_harness; }
    // A window of `seconds` ending half a second before the newest frame, in UTC milliseconds.
    std::pair<std::int64_t, std::int64_t> latest_window(int seconds) const
    {
        std::int64_t end_frame = std::int64_t(m_frames.load()) - 30;
        std::int64_t end_ms = kAnchorUtcMs + fixture::grid_pts(end_frame) / 10'000;
        return { end_ms - 1000 * std::int64_t(seconds), end_ms };
    }

private:
    // Frame i repeats the stream's access units in order, so IDRs stay every 60 frames.
    void push(std::size_t frame)
    {
        const auto& au = m_stream.access_units[frame % m_stream.access_units.size()];
        std::int64_t pts = kAnchorPts + fixture::grid_pts(std::int64_t(frame));
        std::int64_t duration = fixture::grid_pts(std::int64_t(frame) + 1) - fixture::grid_pts(std::int64_t(frame));
        wc::ReplayPacket packet { wc::SharedBytes::copy_of(au), pts, duration, fixture::has_nal_type(au, 5) };
        wc::note_nal_ranges(packet); // as the encoders store them
        (void)m_harness.encoder.store.with_locked([&](wc::ReplayStore& s) {
            return wc::push_replay_packet(s.buffer, std::move(packet));
        });
        m_frames = frame + 1;
    }

    void run()
    {
        auto next = SteadyClock::now();
        while (!m_stop) {
            auto got = m_harness.commands.recv_for(std::max<SteadyClock::duration>(next - SteadyClock::now(), 0ns));
            if (got.status == RecvStatus::Value)
                m_harness.serve(std::move(*got.value));
            if (SteadyClock::now() >= next) {
                push(m_frames.load());
                next += std::chrono::nanoseconds(1'000'000'000 / 60);
            }
        }
        m_harness.server->wait_for_running();
    }

    ExportHarness m_harness;
    const fixture::H264Stream& m_stream;
    std::atomic<std::size_t> m_frames { 0 };
    std::atomic<bool> m_stop { false };
    std::thread m_thread;
};

using Clock = SteadyClock;
double seconds_since(Clock::time_point t0)
{
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Times the file steps of the clip and the receipt, so the export is shown step by step.
class StepTimes final : public fixture::ForwardingFileOps {
public:
    double write = 0, file_sync = 0, dir_sync = 0;
    platform::SysResult<> write_all(int fd, std::span<const std::byte> b) override
    {
        return timed(write, [&] { return real.write_all(fd, b); });
    }
    platform::SysResult<> write_all_pieces(int fd, std::span<const std::span<const std::byte>> pieces) override
    {
        return timed(write, [&] { return real.write_all_pieces(fd, pieces); });
    }
    platform::SysResult<> fsync(int fd) override
    {
        return timed(file_sync, [&] { return real.fsync(fd); });
    }
    platform::SysResult<> fsync_dir(const std::filesystem::path& d) override
    {
        return timed(dir_sync, [&] { return real.fsync_dir(d); });
    }

private:
    template <typename F> platform::SysResult<> timed(double& total, F f)
    {
        auto t0 = Clock::now();
        auto r = f();
        std::lock_guard lock(m_mutex);
        total += seconds_since(t0);
        return r;
    }
    std::mutex m_mutex;
};

struct Figures {
    std::vector<double> total, hand_off, mux, write, file_sync, dir_sync, answer, peer;
    double clip_mib = 0;
};
std::map<int, Figures> g_figures; // by window length in seconds

using mz::bench::ffmpeg_copy_loop_seconds;

// The peer: ffmpeg's copy loop of the window's frames into an MP4, plus one fsync of the file.
double peer_seconds(const std::filesystem::path& folder, int seconds)
{
    const auto out = folder / "ffmpeg-copy.mp4";
    const double loop = ffmpeg_copy_loop_seconds("-framerate 60 -i '" + stream_1080p60().string() + "' -frames:v "
        + std::to_string(seconds * 60) + " -c copy '" + out.string() + "' ");
    if (loop < 0)
        return -1;
    const auto t0 = Clock::now();
    int fd = ::open(out.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    (void)::fsync(fd);
    ::close(fd);
    const double sync = seconds_since(t0);
    std::filesystem::remove(out);
    return loop + sync;
}

void BM_HandleExportWhileCapturing(benchmark::State& state)
{
    const int seconds = int(state.range(0));
    auto stream = fixture::split_stream(fixture::read_file(stream_1080p60()));
    if (stream.access_units.size() < 61 * 60) {
        state.SkipWithError("no 1080p60 stream (ffmpeg missing?)");
        return;
    }
    RunningCapture capture(stream);
    auto& h = capture.harness();
    Clock::time_point mux_began, mux_ended;
    StepTimes steps;
    // MZ_EXPORT_BENCH_MUX_NICE=0 puts the mux thread back at normal priority: what its lowered priority
    // costs on a busy machine.
    const char* nice = std::getenv("MZ_EXPORT_BENCH_MUX_NICE");
    h.writer = [&, nice](wc::ReplayExportInput input, std::filesystem::path path, wc::ClipCompanion* receipt) {
        if (nice)
            (void)::setpriority(PRIO_PROCESS, 0, std::atoi(nice)); // the calling thread on Linux
        mux_began = Clock::now();
        auto outcome = wc::export_replay_mp4(std::move(input), std::move(path), steps, receipt);
        mux_ended = Clock::now();
        return outcome;
    };
    auto& f = g_figures[seconds];
    int n = 0;
    for (auto _ : state) {
        auto [start_ms, end_ms] = capture.latest_window(seconds);
        auto request = ExportHarness::call("bench-" + std::to_string(n++), start_ms, end_ms);
        steps.write = steps.file_sync = steps.dir_sync = 0;
        auto t0 = Clock::now();
        auto answer = cc::handle_export(request, h.coordinator, steps);
        const auto t1 = Clock::now();
        const double total = std::chrono::duration<double>(t1 - t0).count();
        state.SetIterationTime(total);
        if (!answer) {
            state.SkipWithError(answer.error().c_str());
            return;
        }
        f.total.push_back(total);
        f.hand_off.push_back(std::chrono::duration<double>(mux_began - t0).count());
        f.mux.push_back(std::chrono::duration<double>(mux_ended - mux_began).count());
        f.write.push_back(steps.write);
        f.file_sync.push_back(steps.file_sync);
        f.dir_sync.push_back(steps.dir_sync);
        f.answer.push_back(std::chrono::duration<double>(t1 - mux_ended).count());
        auto clip = h.clip_path(request.request_id);
        f.clip_mib = double(std::filesystem::file_size(clip)) / (1024.0 * 1024.0);
        std::filesystem::remove(clip);
        std::filesystem::remove(clip.parent_path() / ("video-" + request.request_id + ".receipt.json"));
        f.peer.push_back(peer_seconds(h.root.path(), seconds));
    }
}
BENCHMARK(BM_HandleExportWhileCapturing)->Arg(10)->Arg(30)->Arg(60)->UseManualTime()->Iterations(6)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace mz::export_test

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    using mz::bench::median;
    std::vector<std::pair<std::string, double>> ratios;
    for (const auto& [seconds, f] : mz::export_test::g_figures) {
        if (f.total.empty())
            continue;
        const auto ms = [](const std::vector<double>& v) { return median(v) * 1e3; };
        std::printf("\nhandle_export of a %d s 1080p60 8 Mbit/s window (%.1f MiB) while capturing, medians of %zu runs (ms):\n"
                    "  call to answer %.1f (min %.1f) = hand-off to the mux %.1f + mux %.1f + receipt and answer %.1f\n"
                    "  of which writes %.1f, file fsyncs %.1f, folder fsyncs %.1f (clip and receipt)\n"
                    "  peer: ffmpeg -c copy loop + one fsync %.1f\n",
            seconds, f.clip_mib, f.total.size(), ms(f.total), *std::min_element(f.total.begin(), f.total.end()) * 1e3,
            ms(f.hand_off), ms(f.mux), ms(f.answer), ms(f.write), ms(f.file_sync), ms(f.dir_sync), ms(f.peer));
        const char* goal = seconds <= 10 ? "(goal<=0.8)" : "(goal<=0.6)";
        if (median(f.peer) > 0)
            ratios.push_back({ "ours/peer_" + std::to_string(seconds) + "s" + goal, median(f.total) / median(f.peer) });
    }
    if (!ratios.empty())
        mz::bench::print_ratio_line("export-while-capturing", ratios);
}
