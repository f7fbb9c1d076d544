// Cost of the frame-arrived handler on the capture source's thread, without the source's own pixel
// copy: a frame handed to the worker, a frame dropped by pacing, and the pacing slot under contention.
#include "window_capture/frame_arrival.hpp"

#include <benchmark/benchmark.h>

namespace mz::window_capture {
namespace {

namespace cap = platform::capture;

// Fixed 1920x1080 size, a no-op make_agile and an empty FrameSurface, so only the time stamp
// varies and no pixels are ever produced or read.
class StubFrame final : public cap::CaptureFrame {
public:
    explicit StubFrame(std::int64_t time)
        : m_time(time)
    {
    }
    cap::FrameSize content_size() const override { return { 1920, 1080 }; }
    std::int64_t system_relative_time_100ns() const override { return m_time; }
    std::expected<void, cap::AgileError> make_agile() override { return {}; }
    std::expected<cap::FrameSurface, cap::CaptureError> surface() const override { return cap::FrameSurface {}; }

private:
    std::int64_t m_time;
};

// Each call returns a new StubFrame stamped with next_time; the benchmarks steer pacing by moving
// next_time between calls.
class StubPool final : public cap::FramePool {
public:
    std::int64_t next_time = 0;
    std::expected<cap::CaptureFramePtr, cap::CaptureError> try_get_next_frame() override
    {
        return std::make_unique<StubFrame>(next_time);
    }
};

// One handler wired to a 32-slot channel, with equal session and encode sizes; `shared` is kept so
// the loops can adjust pending_frame_count themselves.
struct Bench {
    std::shared_ptr<SessionShared> shared = std::make_shared<SessionShared>();
    Receiver<PacedFrame> frames;
    std::unique_ptr<FrameArrivedHandler> handler;

    Bench()
    {
        auto [tx, rx] = make_channel<PacedFrame>(32);
        frames = std::move(rx);
        handler = std::make_unique<FrameArrivedHandler>(FrameArrivedConfig {
            .frame_sender = std::move(tx),
            .clock_anchor = {},
            .stop_flag = std::make_shared<std::atomic<bool>>(false),
            .telemetry = std::make_shared<Guarded<CaptureTelemetry>>(32u),
            .shared = shared,
            .session_width = 1920,
            .session_height = 1080,
            .encode_width = 1920,
            .encode_height = 1080,
            .followable = true,
        });
    }
};

void HandOffPacedFrame(benchmark::State& state)
{
    Bench b;
    StubPool pool;
    for (auto _ : state) {
        // A full interval per call puts every frame in a fresh slot of the pacing grid, so each
        // call is a hand-off, never a drop.
        pool.next_time += FRAME_INTERVAL_100NS;
        benchmark::DoNotOptimize(b.handler->on_frame_arrived(pool));
        // Taking the frame here keeps the 32-slot channel from filling over millions of
        // iterations.
        auto got = b.frames.try_recv(); // the worker's take
        // Gives back the pending count the handed-off frame holds, so the count stays flat across
        // iterations.
        b.shared->pending_frame_count.fetch_sub(1);
        benchmark::DoNotOptimize(got);
    }
}
BENCHMARK(HandOffPacedFrame);

void DropEarlyFrame(benchmark::State& state)
{
    Bench b;
    StubPool pool;
    pool.next_time = 1;
    (void)b.handler->on_frame_arrived(pool); // starts the grid
    (void)b.frames.try_recv();
    for (auto _ : state) {
        pool.next_time += 1; // stays inside the first interval for this run's length
        benchmark::DoNotOptimize(b.handler->on_frame_arrived(pool));
    }
}
// A fixed count keeps next_time at no more than 100'001, which the loop relies on to stay inside
// the first interval; an open-ended count could run past it.
BENCHMARK(DropEarlyFrame)->Iterations(100'000);

// Shared by every thread of the benchmark below, and not reset between its runs.
std::atomic<std::int64_t> g_slot { 0 };
void PacingSlotContended(benchmark::State& state)
{
    std::int64_t time = 0;
    for (auto _ : state) {
        // Half an interval per step, so calls alternate between a time in an already taken slot
        // and one in a new slot; thread_index adds 0 or 1, so the two threads race for the same
        // slots.
        time += FRAME_INTERVAL_100NS / 2;
        benchmark::DoNotOptimize(take_pacing_slot(g_slot, time + state.thread_index()));
    }
}
// One thread gives the uncontended cost, two give the same calls racing on g_slot.
BENCHMARK(PacingSlotContended)->Threads(1)->Threads(2);

} // namespace
} // namespace mz::window_capture

BENCHMARK_MAIN();
