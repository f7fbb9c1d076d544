// handle_export from call to answer for a 60 s window at 1080p60 (8 Mbit/s), while a worker thread keeps
// capturing: it appends one access unit to the replay buffer every 1/60 s and serves export commands
// between them, as the capture worker does. The time covers the window mapping, the hand-off, the
// snapshot, the MP4 write with its syncs, the fingerprint and the receipt.
#include "capture_export/export_harness.hpp"

#include "replay/replay_fixture.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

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
        m_harness.encoder.buffer = wc::ReplayBuffer {};
        m_harness.encoder.header.assign(reinterpret_cast<const std::uint8_t*>(stream.sequence_header.data()),
            reinterpret_cast<const std::uint8_t*>(stream.sequence_header.data()) + stream.sequence_header.size());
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
    // A 60 s window ending half a second before the newest frame, in UTC milliseconds.
    std::pair<std::int64_t, std::int64_t> latest_window() const
    {
        std::int64_t end_frame = std::int64_t(m_frames.load()) - 30;
        std::int64_t end_ms = kAnchorUtcMs + fixture::grid_pts(end_frame) / 10'000;
        return { end_ms - 60'000, end_ms };
    }

private:
    // Frame i repeats the stream's access units in order, so IDRs stay every 60 frames.
    void push(std::size_t frame)
    {
        const auto& au = m_stream.access_units[frame % m_stream.access_units.size()];
        std::int64_t pts = kAnchorPts + fixture::grid_pts(std::int64_t(frame));
        std::int64_t duration = fixture::grid_pts(std::int64_t(frame) + 1) - fixture::grid_pts(std::int64_t(frame));
        (void)wc::push_replay_packet(m_harness.encoder.buffer,
            { wc::SharedBytes::copy_of(au), pts, duration, fixture::has_nal_type(au, 5) });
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

std::vector<double> g_seconds;
double g_clip_mib = 0;

void BM_HandleExport60sAt1080p60WhileCapturing(benchmark::State& state)
{
    auto stream = fixture::split_stream(fixture::read_file(stream_1080p60()));
    if (stream.access_units.size() < 61 * 60) {
        state.SkipWithError("no 1080p60 stream (ffmpeg missing?)");
        return;
    }
    RunningCapture capture(stream);
    auto& h = capture.harness();
    int n = 0;
    for (auto _ : state) {
        auto [start_ms, end_ms] = capture.latest_window();
        auto request = ExportHarness::call("bench-" + std::to_string(n++), start_ms, end_ms);
        auto t0 = SteadyClock::now();
        auto answer = cc::handle_export(request, h.coordinator);
        double seconds = std::chrono::duration<double>(SteadyClock::now() - t0).count();
        state.SetIterationTime(seconds);
        if (!answer) {
            state.SkipWithError(answer.error().c_str());
            return;
        }
        g_seconds.push_back(seconds);
        auto clip = h.clip_path(request.request_id);
        g_clip_mib = double(std::filesystem::file_size(clip)) / (1024.0 * 1024.0);
        std::filesystem::remove(clip);
        std::filesystem::remove(clip.parent_path() / ("video-" + request.request_id + ".receipt.json"));
    }
}
BENCHMARK(BM_HandleExport60sAt1080p60WhileCapturing)->UseManualTime()->Iterations(7)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace mz::export_test

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    auto& s = mz::export_test::g_seconds;
    if (!s.empty()) {
        std::sort(s.begin(), s.end());
        std::printf("\nhandle_export of a 60 s 1080p60 8 Mbit/s window (%.1f MiB clip) while capturing: median %.0f ms, "
                    "min %.0f ms, max %.0f ms over %zu runs\n",
            mz::export_test::g_clip_mib, s[s.size() / 2] * 1000, s.front() * 1000, s.back() * 1000, s.size());
    }
}
