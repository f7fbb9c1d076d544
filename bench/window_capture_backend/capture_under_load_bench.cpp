// Capture of the 1080p stand-in game for 60 s while one busy loop per allowed core runs at normal
// priority: what a game and other work do to the software path. Prints the largest hole between
// consecutive packets, the holes the replay buffer could not cover, what the realtime broker gave the
// capture worker, the export of the last 10 s (its packets and tolerated gaps, or its error code) and
// the X server's CPU over the run.
//
// xvfb-run -a -s "-screen 0 1920x1080x24" taskset -c 0-3 capture_under_load_bench
// (start the X server under the same taskset, so it shares the cores with the load too).
#include "lib/thread_priority.hpp"
#include "support/bench_report.hpp"
#include "support/process_cpu.hpp"
#include "window_capture/export_handoff.hpp"
#include "replay/replay_buffer.hpp"
#include "replay/replay_export_error.hpp"
#include "window_capture/window_capture.hpp"
#include "standins/standin_process.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

using namespace mz;
using namespace mz::window_capture;
using namespace std::chrono_literals;

namespace {

// Also the divisor for the printed frame rate and the X server's CPU per second.
constexpr auto kDuration = 60s;
// 10 s in 100 ns units: 10 × 10'000'000.
constexpr std::int64_t kExportSpan100ns = 100'000'000; // the last 10 s
// Denominator of the largest_hole ratio; a ratio below 1.0 meets the goal.
constexpr double kHoleGoalMs = 250;
// A frame's turn at 12 fps (every fifth slot of the 60 fps grid): its encode must end within it.
constexpr double kEncoderTurnMs = 5 * 166'666 / 1e4;

// Forwards to the real encoder and watches every packet it stores: the gap to the previous packet.
class HoleWatch final : public CaptureEncoder {
public:
    explicit HoleWatch(std::unique_ptr<CaptureEncoder> inner)
        : m_inner(std::move(inner))
    {
    }
    // Pure forwarding, except that drain_output and submit_frame pass their result through watch,
    // so a packet stored by either call is seen.
    bool is_hardware() const override { return m_inner->is_hardware(); }
    std::expected<void, EncoderError> drain_output() override { return watch(m_inner->drain_output()); }
    bool can_take_frame() const override { return m_inner->can_take_frame(); }
    std::expected<void, EncoderError> submit_frame(PacedFrame frame, std::uint64_t pending) override
    {
        // Written on every submit by the capture worker's thread, so the value printed is the nice
        // level that thread last ran at; 99 means no frame was ever submitted.
        worker_nice.store(platform::current_thread_nice_level());
        const auto begun = std::chrono::steady_clock::now();
        auto result = watch(m_inner->submit_frame(std::move(frame), pending));
        // The time covers the inner submit and the watch step, appended without a lock.
        encode_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begun).count());
        return result;
    }
    Guarded<ReplayStore>* replay_store() const override { return m_inner->replay_store(); }

    // Static, so shared by every HoleWatch and never reset; -1 marks no packet seen yet, which is
    // why the benchmark runs a single iteration.
    static inline std::atomic<std::int64_t> largest_gap_100ns { 0 };
    static inline std::atomic<std::int64_t> last_pts { -1 };
    static inline std::atomic<std::int64_t> last_end { -1 };
    static inline std::atomic<std::int64_t> first_pts { -1 };
    static inline std::atomic<std::int64_t> largest_gap_at_100ns { 0 };
    static inline std::atomic<int> worker_nice { 99 };
    // Wall time of each frame's conversion and encode; the capture worker's thread only, read after the stop.
    static inline std::vector<double> encode_ms;

private:
    std::expected<void, EncoderError> watch(std::expected<void, EncoderError> result)
    {
        // Only the store's newest packet is inspected; no store, or an empty result from
        // with_locked, counts as no packet.
        Guarded<ReplayStore>* store = m_inner->replay_store();
        auto newest_of = [](const ReplayStore& s) {
            return s.buffer.packets.empty() ? std::optional<ReplayPacket>() : s.buffer.packets.back();
        };
        auto held = store ? store->with_locked(newest_of).value_or(std::nullopt) : std::nullopt;
        // An unchanged pts means nothing new was stored since the last call; if one call stores
        // several packets, only the last is seen, and its gap is measured from the end of the last
        // one seen.
        if (held && held->pts != last_pts.load()) {
            const auto& newest = *held;
            // As the export counts it: from the end of the previous packet to the start of this one.
            const auto previous_end = last_end.exchange(newest.pts + newest.duration);
            const auto previous = last_pts.exchange(newest.pts);
            // The first packet only starts the record; with no previous end, there is no gap to
            // measure.
            if (previous < 0)
                first_pts.store(newest.pts);
            // Example: previous packet at pts 0 with duration 166'666, newest at pts 500'000 gives
            // 500'000 − 166'666 = 333'334, that is 33.3 ms.
            if (previous >= 0 && newest.pts - previous_end > largest_gap_100ns.load()) {
                largest_gap_100ns.store(newest.pts - previous_end);
                // The position is the previous packet's pts relative to the first packet, in 100
                // ns units, printed later as seconds.
                largest_gap_at_100ns.store(previous - first_pts.load());
            }
        }
        return result;
    }
    std::unique_ptr<CaptureEncoder> m_inner;
};

void BM_CaptureUnderCpuLoad(benchmark::State& state)
{
    if (!test::have_display()) {
        state.SkipWithError("needs an X display of at least 1920x1080 (xvfb-run -s \"-screen 0 1920x1080x24\")");
        return;
    }
    for (auto _ : state) {
        test::StandinGame game({ "--width", "1920", "--height", "1080" });
        if (!game.window()) {
            state.SkipWithError("the stand-in game did not start");
            return;
        }
        auto services = system_capture_services();
        // Every encoder the capture selects is wrapped in a HoleWatch; a failed selection passes
        // its error through unchanged.
        services.select_encoder = [](const EncoderSelectArgs& args) -> std::expected<std::unique_ptr<CaptureEncoder>, EncoderError> {
            auto real = select_h264_encoder(args);
            if (!real)
                return std::unexpected(real.error());
            return std::make_unique<HoleWatch>(std::move(*real));
        };
        auto made = new_window_capture_state(32, std::move(services));
        // Read before the load starts; it holds either the broker's minimum nice level or an error
        // text, and both are printed.
        const auto broker_floor = platform::system_realtime_broker().min_nice_level();
        const auto load_before = bench::load_note();
        const pid_t server = bench::x_server_pid();
        // The server's CPU is sampled before the busy loops start; with no server found, the
        // difference later is reported as -1.
        const double server_before = server > 0 ? bench::process_cpu_seconds(server) : 0;
        // The loops start before the capture, so the capture starts and runs entirely under load.
        bench::BusyLoops loops;
        auto started = start_window_capture(*made, game.window());
        if (!started) {
            loops.stop();
            state.SkipWithError(("capture did not start: " + started.error()).c_str());
            return;
        }
        std::this_thread::sleep_for(kDuration);

        const auto status = window_capture_status_snapshot(*made);
        const auto path = std::filesystem::temp_directory_path() / "mz-capture-under-load.mp4";
        std::string export_result = "no packets";
        bool exported = false;
        if (status.last_packet_pts_100ns) {
            // The export ends 333'333 (33.3 ms) past the last packet's pts and starts 10 s before
            // that end.
            const auto end = *status.last_packet_pts_100ns + 333'333;
            auto queued = queue_replay_export(*made, end - kExportSpan100ns, end, path);
            if (!queued) {
                export_result = export_error_code(queued.error().kind);
            } else {
                // Waits up to 60 s for the export's answer; anything but a value is reported as
                // "no reply".
                auto reply = queued->recv_for(60s);
                if (reply.status != RecvStatus::Value) {
                    export_result = "no reply";
                } else if (!*reply.value) {
                    // The error code is followed by the error's message in parentheses.
                    export_result = std::string(export_error_code(reply.value->error().kind)) + " ("
                        + reply.value->error().message + ")";
                } else {
                    exported = true;
                    char text[160];
                    std::snprintf(text, sizeof text, "ok: %llu packets, %llu tolerated gaps, %.2f s",
                        (unsigned long long)(*reply.value)->packet_count, (unsigned long long)(*reply.value)->tolerated_gaps,
                        double((*reply.value)->visible_duration_100ns) / 1e7);
                    export_result = text;
                }
            }
        }
        // Taken after the export and before the loops stop, so it reflects the loaded machine.
        const auto load_after = bench::load_note();
        const std::size_t loop_count = loops.count();
        // The loops stop only after the export, so the server figure covers the loaded capture and
        // the export alike.
        loops.stop();
        const double server_cpu = server > 0 ? bench::process_cpu_seconds(server) - server_before : -1;
        // The capture stops after the export, and its final status supplies the packet, drop and
        // gap counts printed below.
        const auto stopped = stop_window_capture(*made);
        std::filesystem::remove(path);

        // 100 ns units to ms: 2'500'000 / 1e4 = 250 ms.
        const double largest_ms = double(HoleWatch::largest_gap_100ns.load()) / 1e4;
        const double seconds = std::chrono::duration<double>(kDuration).count();
        std::printf("\ncapture of the 1920x1080 stand-in for %.0f s beside %zu busy loops at normal priority\n", seconds, loop_count);
        std::printf("  %s before, %s at the end\n", load_before.c_str(), load_after.c_str());
        std::printf("  realtime broker: %s; capture worker ran at nice %d\n",
            broker_floor ? ("MinNiceLevel " + std::to_string(*broker_floor)).c_str() : broker_floor.error().c_str(),
            HoleWatch::worker_nice.load());
        // The bit rate uses the first-to-last packet span; with either end missing the span is 0,
        // and the bit rate prints 0.
        const double span_s = stopped.first_packet_pts_100ns && stopped.last_packet_pts_100ns
            ? double(*stopped.last_packet_pts_100ns - *stopped.first_packet_pts_100ns) / 1e7
            : 0;
        // The frame rate divides by the full run length, not by the packet span.
        std::printf("  %llu packets (%.1f fps, %.2f Mbit/s), %llu dropped, %llu holes of any size in the replay buffer\n",
            (unsigned long long)stopped.submitted_packets, double(stopped.submitted_packets) / seconds,
            span_s > 0 ? double(stopped.replay_bytes) * 8 / span_s / 1e6 : 0.0, (unsigned long long)stopped.dropped_packets,
            (unsigned long long)stopped.replay_coverage_gaps);
        std::printf("  largest hole between packets (from one packet's end to the next one's start, as the export "
                    "counts it): %.0f ms, %.1f s into the capture\n",
            largest_ms, double(HoleWatch::largest_gap_at_100ns.load()) / 1e7);
        auto& times = HoleWatch::encode_ms;
        // Sorted for the quantiles; this happens after stop_window_capture, as the field's comment
        // requires.
        std::sort(times.begin(), times.end());
        // The index is floor(q × n) capped at n − 1: with n = 1000, q = 0.99 gives 990; with n =
        // 1, any q gives 0.
        const auto at = [&](double q) {
            return times.empty() ? 0.0 : times[std::min(times.size() - 1, std::size_t(q * double(times.size())))];
        };
        // The turn is 5 × 166'666 / 1e4 ≈ 83.3 ms.
        const auto over = std::count_if(times.begin(), times.end(), [](double ms) { return ms > kEncoderTurnMs; });
        std::printf("  encode wall time per frame: median %.1f ms, p99 %.1f ms, max %.1f ms; %ld of %zu over the %.1f ms turn\n",
            at(0.5), at(0.99), times.empty() ? 0.0 : times.back(), long(over), times.size(), kEncoderTurnMs);
        std::printf("  export of the last 10 s: %s\n", export_result.c_str());
        std::printf("  X server (the game's drawing and our copies, with the export): %.1f ms of CPU a second\n",
            server_cpu * 1e3 / seconds);
        // The export ratio is 1 or 0, and the other two meet their goals below 1.0.
        bench::print_ratio_goal_line("capture-under-load",
            {
                { "largest_hole/250ms", largest_ms / kHoleGoalMs, "<1.0" },
                { "last_10s_export_ok", exported ? 1.0 : 0.0, "=1" },
                { "encode_p99/turn", at(0.99) / kEncoderTurnMs, "<1.0" },
            });
        state.counters["largest_hole_ms"] = largest_ms;
        state.counters["export_ok"] = exported ? 1 : 0;
    }
}
// A single iteration: the HoleWatch statics carry over and would mix any later run with the first
// one.
BENCHMARK(BM_CaptureUnderCpuLoad)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace

BENCHMARK_MAIN();
