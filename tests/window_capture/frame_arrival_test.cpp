/*
 * Drives the frame-arrival handler through a fake capture session and checks what it leaves
 * behind: the pacing grid that take_pacing_slot keeps in one atomic, UTC times through a clock
 * anchor, the counters in shared telemetry, and the frames handed to the worker's or the recording
 * writer's channel. Each harness registers a FrameArrivedHandler on a FakeCaptureSession, and emit
 * feeds it one frame time. The test then reads telemetry snapshots, the SessionShared counters,
 * pool usage and channel contents. Tests that play the worker pull frames out and decrement
 * pending_frame_count themselves, because nothing else does so here.
 */
#include "window_capture/frame_arrival.hpp"

#include "fakes/capture_fake.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace mz::window_capture {
namespace {

namespace cap = platform::capture;
using records::EncoderFailureKind;

TEST(FramePacing, SlotsFollowTheGridOfTheFirstFrame)
{
    // S is an arbitrary first frame time. Each row gives the stored last slot, the offered time
    // and the slot expected, if any. A slot needs at least one whole interval of 166'666 since the
    // last one, and it lands on the grid that the last slot started. S + 500'000 is three
    // intervals on, so it becomes S + 3 × 166'666 = S + 499'998. With no slot yet (-1), the
    // frame's own time starts the grid.
    constexpr std::int64_t S = 10'000'000;
    struct Case {
        std::int64_t last; // -1: no slot yet
        std::int64_t time;
        std::optional<std::int64_t> slot;
    } cases[] = {
        { -1, S, S },
        { S, S + 166'665, std::nullopt },
        { S, S + 166'666, S + 166'666 },
        { S, S + 500'000, S + 499'998 },
        { S, S, std::nullopt },
        { S, S - 1, std::nullopt },
    };
    for (const auto& c : cases) {
        std::atomic<std::int64_t> last { c.last };
        EXPECT_EQ(take_pacing_slot(last, c.time), c.slot) << c.time - S;
        // A refused frame leaves the stored slot untouched, and a taken one replaces it.
        EXPECT_EQ(last.load(), c.slot.value_or(c.last));
    }
}

TEST(FramePacing, RacingFramesNeverShareAnInterval)
{
    // Two threads offer the same times; each interval must be taken exactly once.
    for (int round = 0; round < 20; ++round) {
        // Starting at 0 puts the grid on multiples of the interval, so every offered time i ×
        // interval is exactly one slot.
        std::atomic<std::int64_t> last { 0 };
        std::atomic<int> taken { 0 };
        std::atomic<bool> go { false };
        auto offer = [&] {
            // Both threads spin until go is set, so their offers overlap as much as possible.
            while (!go.load()) {
            }
            for (std::int64_t i = 1; i <= 200; ++i)
                if (take_pacing_slot(last, i * FRAME_INTERVAL_100NS))
                    ++taken;
        };
        std::thread a(offer), b(offer);
        go = true;
        a.join();
        b.join();
        // The two threads made 400 offers and 200 were taken, so for each time exactly one thread
        // won it.
        EXPECT_EQ(taken.load(), 200);
        EXPECT_EQ(last.load(), 200 * FRAME_INTERVAL_100NS);
    }
}

TEST(FramePacing, UtcTimeThroughTheAnchor)
{
    records::CaptureClockAnchor anchor;
    anchor.utc_epoch_ms = 1'700'000'000'000;
    anchor.monotonic_elapsed_ns = 5'000'000'000'000; // 50,000,000,000 in 100-ns units
    // At the anchor's own instant the frame gets the anchor's UTC time, and 10'000 units of 100 ns
    // add one millisecond.
    EXPECT_EQ(frame_utc_ms(anchor, 50'000'000'000), 1'700'000'000'000);
    EXPECT_EQ(frame_utc_ms(anchor, 50'000'010'000), 1'700'000'000'001);
    EXPECT_EQ(frame_utc_ms(anchor, 49'999'999'999), 1'699'999'999'999); // rounds toward minus infinity
    anchor.monotonic_elapsed_ns = records::u128(50) << 64;
    // When the anchor lies far beyond the frame time, the result is 0.
    EXPECT_EQ(frame_utc_ms(anchor, 1), 0);
}

// A handler on a fake session, with the worker's side of the frame channel.
struct HandlerHarness {
    fakes::FakeCapturePlatform platform;
    SharedTelemetry telemetry = std::make_shared<Guarded<CaptureTelemetry>>(32u);
    std::shared_ptr<SessionShared> shared = std::make_shared<SessionShared>();
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
    Receiver<PacedFrame> frames;
    std::shared_ptr<fakes::FakeCaptureSession> session;

    // channel is the frame channel's capacity and buffers is the fake pool's size. Without a
    // sender the handler has no channel for frames. software_thinning selects the path that sets
    // an offer on the session for its next wanted frame.
    explicit HandlerHarness(std::size_t channel = 32, std::size_t buffers = 64, bool followable = true, bool with_sender = true,
        bool software_thinning = false)
    {
        auto [tx, rx] = make_channel<PacedFrame>(channel);
        frames = std::move(rx);
        session = std::make_shared<fakes::FakeCaptureSession>(platform, cap::FrameSize { 1920, 1080 }, buffers);
        FrameArrivedConfig config {
            .frame_sender = with_sender ? std::optional(std::move(tx)) : std::nullopt,
            .clock_anchor = {},
            .stop_flag = stop,
            .telemetry = telemetry,
            .shared = shared,
            .session_width = 1920,
            .session_height = 1080,
            .encode_width = 1920,
            .encode_height = 1080,
            .followable = followable,
            .software_thinning = software_thinning,
        };
        config.clock_anchor.monotonic_elapsed_ns = 0;
        (void)session->register_frame_handler(as_frame_callback(std::make_shared<FrameArrivedHandler>(std::move(config))));
    }
    CaptureTelemetry snapshot()
    {
        // Copies the whole telemetry under its lock, so the test reads one consistent state.
        return *telemetry->with_locked([](CaptureTelemetry& t) { return t; });
    }
};

constexpr std::int64_t T0 = 1'000'000'000;

TEST(FrameArrival, NumbersCountsPacesAndHandsOff)
{
    HandlerHarness h;
    ASSERT_TRUE(h.session->emit(T0));
    ASSERT_TRUE(h.session->emit(T0 + 100'000)); // too early: counted, not handed off
    ASSERT_TRUE(h.session->emit(T0 + 166'666));
    // A frame with zero width still returns success, but it is not counted: captured_frames stays
    // at 3.
    EXPECT_TRUE(h.session->emit(T0 + 10, { 0, 1080 })); // no trace at all

    auto t = h.snapshot();
    EXPECT_EQ(t.captured_frames, 3u);
    EXPECT_EQ(t.first_srt_100ns, T0);
    EXPECT_EQ(t.last_srt_100ns, T0 + 166'666);
    // frame_sequence numbers all three counted frames, including the one the grid refused, while
    // only the two handed-off frames are pending.
    EXPECT_EQ(h.shared->frame_sequence.load(), 3u);
    EXPECT_EQ(h.shared->pending_frame_count.load(), 2u);
    ASSERT_EQ(h.frames.size(), 2u);
    // Only handed-off frames hold a pool buffer.
    EXPECT_EQ(h.session->buffers_in_use(), 2u);
    {
        auto first = h.frames.try_recv();
        EXPECT_EQ(first.value->frame.sequence, 1u);
        EXPECT_EQ(first.value->slot_100ns, T0);
        EXPECT_FALSE(first.value->follow);
        EXPECT_TRUE(first.value->capture_frame->surface().has_value());
        EXPECT_EQ(h.frames.try_recv().value->slot_100ns, T0 + 166'666);
    }
    // Leaving the block destroyed the two received frames, which gave their buffers back to the
    // pool.
    EXPECT_EQ(h.session->buffers_in_use(), 0u);
}

// The software path: a game drawing on every grid slot, and a worker that takes each frame at once
// or, with `backlog`, leaves them queued.
struct ThinnedRun {
    // Slots are kept relative to T0 so that the expected lists read in whole intervals.
    std::vector<std::int64_t> handed; // slots, relative to T0
    std::size_t copies = 0;
};

ThinnedRun run_thinned(int slots, bool backlog)
{
    // Not followable, with a sender, on the software path.
    HandlerHarness h(32, 64, false, true, true);
    ThinnedRun run;
    for (int n = 0; n < slots; ++n) {
        EXPECT_TRUE(h.session->emit(T0 + n * FRAME_INTERVAL_100NS));
        if (backlog)
            continue;
        while (auto got = h.frames.try_recv().value) {
            // Decrementing pending_frame_count does the worker's part on taking a frame. The
            // spacing of copies depends on this count of waiting frames.
            h.shared->pending_frame_count.fetch_sub(1);
            run.handed.push_back(got->slot_100ns - T0);
        }
    }
    // Counted before the backlog is drained: each copied frame either still holds a pool buffer or
    // was already handed over, so the sum is the number of copies made.
    run.copies = h.session->buffers_in_use() + run.handed.size();
    while (auto got = h.frames.try_recv().value)
        run.handed.push_back(got->slot_100ns - T0);
    return run;
}

TEST(FrameArrival, SoftwarePathCopiesOnlyTheFramesItEncodes)
{
    constexpr auto I = FRAME_INTERVAL_100NS;
    // Every fifth slot of the grid: 12 frames a second, each copied once.
    auto steady = run_thinned(21, false);
    EXPECT_EQ(steady.handed, (std::vector<std::int64_t> { 0, 5 * I, 10 * I, 15 * I, 20 * I }));
    EXPECT_EQ(steady.copies, 5u);
    // Under a backlog the distance grows with the frames waiting: 7 slots, then 9, then 11.
    auto behind = run_thinned(28, true);
    // The gaps of 7, 9 and 11 slots, after 1, 2 and 3 queued frames, fit 5 plus two slots per
    // waiting frame. The next step would be 13 slots to 40, past the 28 slots emitted.
    EXPECT_EQ(behind.handed, (std::vector<std::int64_t> { 0, 7 * I, 16 * I, 27 * I }));
    // Four copies for four handed frames: the frames between copies never take a buffer.
    EXPECT_EQ(behind.copies, 4u);
}

TEST(FrameArrival, SoftwarePathAsksForTheWindowAtTheEncodersNextTurn)
{
    constexpr auto I = FRAME_INTERVAL_100NS;
    HandlerHarness h(32, 64, false, true, true);
    ASSERT_TRUE(h.session->emit(T0));
    EXPECT_EQ(h.session->last_offer(), T0 + 5 * I) << "copied; wanted again at the encoder's next turn";
    ASSERT_TRUE(h.frames.try_recv().value); // the worker takes it
    h.shared->pending_frame_count.fetch_sub(1);
    ASSERT_TRUE(h.session->emit(T0 + I)); // the game draws once more, then stands still
    EXPECT_EQ(h.session->last_offer(), T0 + 5 * I) << "the encoder's next turn";
    ASSERT_TRUE(h.session->emit(T0 + I + 1000)); // between two grid slots
    // A frame off the grid moves the request to the next grid slot, T0 + 2I, instead of five slots
    // on.
    EXPECT_EQ(h.session->last_offer(), T0 + 2 * I);
    ASSERT_TRUE(h.session->emit(T0 + 5 * I)); // the source's offer, with nothing new drawn
    // That frame is handed off at its own slot, and the next request again lands five slots later.
    EXPECT_EQ(h.session->last_offer(), T0 + 10 * I);
    ASSERT_EQ(h.frames.size(), 1u);
    EXPECT_EQ(h.frames.try_recv().value->slot_100ns, T0 + 5 * I);
    // A worker that has not taken the frame by then: the offer is passed over and asked later.
    ASSERT_TRUE(h.session->emit(T0 + 10 * I));
    // With one frame still queued at T0 + 10I, that offer is passed over and the request moves two
    // slots on.
    EXPECT_EQ(h.session->last_offer(), T0 + 12 * I);
    // The hardware path paces on the grid alone and asks for nothing.
    HandlerHarness hw;
    ASSERT_TRUE(hw.session->emit(T0));
    ASSERT_TRUE(hw.session->emit(T0 + 1000));
    // The frame 1000 units after T0 is paced out, and the hardware handler never sets an offer.
    EXPECT_EQ(hw.session->last_offer(), std::nullopt);
    ASSERT_TRUE(hw.session->emit(T0 + I));
    EXPECT_EQ(hw.frames.size(), 2u);
}

TEST(FrameArrival, EarlierFrameIsInvalid)
{
    HandlerHarness h;
    ASSERT_TRUE(h.session->emit(T0));
    auto late = h.session->emit(T0 - 1);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().code, cap::kCodeFail);
    EXPECT_EQ(late.error().text, "frame timestamps must be monotonic");
    // The refused frame is counted in invalid_frames.
    EXPECT_EQ(h.snapshot().invalid_frames, 1u);
}

TEST(FrameArrival, BackpressureAndHaltsPerCause)
{
    // Each row sets up one cause for the second frame to fail: a one-slot channel, a one-buffer
    // pool, a failing buffer copy, or a closed receiver. The row then gives the failure kind
    // recorded, whether encoding halts, and which counter rises.
    struct Case {
        const char* name;
        std::size_t channel;
        std::size_t buffers;
        std::optional<cap::AgileError> agile_failure;
        bool close_receiver;
        EncoderFailureKind kind;
        bool halted;
        std::uint64_t dropped;
        std::uint64_t errors;
    } cases[] = {
        { "channel full", 1, 64, std::nullopt, false, EncoderFailureKind::Backpressure, false, 1, 0 },
        { "no free buffer", 32, 1, std::nullopt, false, EncoderFailureKind::Backpressure, false, 1, 0 },
        { "not agile", 32, 64, cap::AgileError { cap::AgileError::Kind::Failed, { cap::kCodeNoInterface, "" } }, false,
            EncoderFailureKind::GpuConversionFailure, true, 0, 1 },
        { "channel closed", 32, 64, std::nullopt, true, EncoderFailureKind::EncoderRuntimeFailure, true, 0, 1 },
    };
    for (const auto& c : cases) {
        HandlerHarness h(c.channel, c.buffers);
        ASSERT_TRUE(h.session->emit(T0)) << c.name; // fills the one channel slot or pool buffer
        if (c.agile_failure)
            h.session->fail_next_agile(*c.agile_failure);
        if (c.close_receiver)
            h.frames.close();
        ASSERT_TRUE(h.session->emit(T0 + FRAME_INTERVAL_100NS)) << c.name;
        auto t = h.snapshot();
        // The backpressure causes only drop the frame. A conversion failure or a closed channel
        // counts an encoder error and halts encoding.
        EXPECT_EQ(t.last_encoder_failure, c.kind) << c.name;
        EXPECT_EQ(t.dropped_packets, c.dropped) << c.name;
        EXPECT_EQ(t.encoder_errors, c.errors) << c.name;
        EXPECT_EQ(h.shared->encoding_halted.load(), c.halted) << c.name;
        EXPECT_EQ(h.shared->pending_frame_count.load(), 1u) << c.name; // a failed send is undone
    }
}

TEST(FrameArrival, HaltedSessionOnlyCountsFrames)
{
    HandlerHarness h;
    // While encoding is halted, a frame is still counted but never handed off.
    h.shared->encoding_halted = true;
    ASSERT_TRUE(h.session->emit(T0));
    EXPECT_EQ(h.snapshot().captured_frames, 1u);
    EXPECT_EQ(h.frames.size(), 0u);
}

TEST(FrameArrival, WithoutSenderFramesAreKeptAsMetadata)
{
    // Without a sender, the frame's data goes to telemetry's metadata_queue instead.
    HandlerHarness h(32, 64, true, false);
    ASSERT_TRUE(h.session->emit(T0));
    EXPECT_EQ(h.snapshot().metadata_queue.size(), 1u);
}

TEST(FrameArrival, FollowsAResizeThenEndsAndDenialHalts)
{
    HandlerHarness h;
    (void)h.telemetry->with_locked([](CaptureTelemetry& t) { t.submitted_packets = 1; });
    auto t = T0;
    ASSERT_TRUE(h.session->emit(t));
    // A 1280x1024 frame in a 1920x1080 session is followed. It is scaled by 1080/1024 to 1350x1080
    // and centred with (1920 − 1350) / 2 = 285 on each side, which is the FollowGeometry checked
    // below.
    ASSERT_TRUE(h.session->emit(t += FRAME_INTERVAL_100NS, { 1280, 1024 }));
    ASSERT_TRUE(h.session->emit(t += FRAME_INTERVAL_100NS, { 1280, 1024 }));
    EXPECT_TRUE(h.snapshot().resize_following);
    // Back at session size, following ends.
    ASSERT_TRUE(h.session->emit(t += FRAME_INTERVAL_100NS));
    EXPECT_FALSE(h.snapshot().resize_following);

    (void)h.frames.try_recv();
    auto followed = h.frames.try_recv();
    ASSERT_TRUE(followed.value->follow);
    EXPECT_EQ(*followed.value->follow, (FollowGeometry { 1280, 1024, 285, 0, 1350, 1080 }));
    EXPECT_TRUE(h.frames.try_recv().value->follow); // kept following
    EXPECT_FALSE(h.frames.try_recv().value->follow); // back at session size

    ASSERT_TRUE(h.session->emit(t += FRAME_INTERVAL_100NS, { 3924, 1080 })); // below the scale floor
    auto after = h.snapshot();
    EXPECT_TRUE(h.shared->encoding_halted.load());
    EXPECT_EQ(after.last_encoder_failure, EncoderFailureKind::CaptureResizedUnsupported);
    EXPECT_EQ(after.encoder_errors, 1u);
    // Returning to session size logs no event. The two events are the followed 1280x1024 size and
    // the refused 3924x1080 size, and the second carries its frame's time.
    ASSERT_EQ(after.resize_events.size(), 2u);
    EXPECT_TRUE(after.resize_events[0].second.followed);
    EXPECT_FALSE(after.resize_events[1].second.followed);
    EXPECT_EQ(after.resize_events[1].first, t);
    EXPECT_EQ(h.frames.size(), 0u);
}

TEST(FrameArrival, StopFlagLeavesFramesInThePool)
{
    HandlerHarness h;
    *h.stop = true;
    // With the stop flag set, the handler does nothing: the frame is neither counted nor numbered.
    ASSERT_TRUE(h.session->emit(T0));
    EXPECT_EQ(h.snapshot().captured_frames, 0u);
    EXPECT_EQ(h.shared->frame_sequence.load(), 0u);
}

// A recording session's handler: a 65x37 window (encoded at 64x36) whose frames go to the writer's
// channel of 8, nobody taking them out.
struct RecordingHarness {
    fakes::FakeCapturePlatform platform;
    SharedTelemetry telemetry = std::make_shared<Guarded<CaptureTelemetry>>(32u);
    std::shared_ptr<SessionShared> shared = std::make_shared<SessionShared>();
    std::optional<Receiver<CapturedFrame>> writer;
    std::shared_ptr<fakes::FakeCaptureSession> session = std::make_shared<fakes::FakeCaptureSession>(platform,
        cap::FrameSize { 65, 37 }, 4);
    // Frames go out one interval apart, so each one takes a grid slot.
    std::int64_t next_time = T0;

    RecordingHarness()
    {
        // A writer channel of 8. The handler gets only a recording sender, with no frame sender.
        auto [tx, rx] = make_channel<CapturedFrame>(8);
        writer = std::move(rx);
        (void)session->register_frame_handler(as_frame_callback(std::make_shared<FrameArrivedHandler>(FrameArrivedConfig {
            .recording_sender = std::move(tx),
            .clock_anchor = {},
            .stop_flag = std::make_shared<std::atomic<bool>>(false),
            .telemetry = telemetry,
            .shared = shared,
            .session_width = 65,
            .session_height = 37,
            .encode_width = 64,
            .encode_height = 36,
        })));
    }
    // One frame on the next grid slot.
    void emit()
    {
        ASSERT_TRUE(session->emit(next_time));
        next_time += FRAME_INTERVAL_100NS;
    }
    CaptureTelemetry snapshot()
    {
        return *telemetry->with_locked([](CaptureTelemetry& t) { return t; });
    }
};

TEST(FrameArrival, RecordingFramesAreReadBackIntoTheWritersChannelOfEight)
{
    RecordingHarness h;
    for (int i = 0; i < 10; ++i)
        h.emit();
    ASSERT_TRUE(h.session->emit(h.next_time - 1)); // too early for the grid: counted only
    auto t = h.snapshot();
    EXPECT_EQ(t.captured_frames, 11u);
    // Ten frames went into a channel of 8 that nobody drains, so the last two are dropped and
    // counted, not treated as errors.
    EXPECT_EQ(t.writer_dropped_frames, 2u); // the channel holds 8
    EXPECT_EQ(t.encoder_errors, 0u);
    EXPECT_EQ(h.session->buffers_in_use(), 0u); // the pixels were copied out, the pool is free
    ASSERT_EQ(h.writer->size(), 8u);
    for (std::uint64_t sequence = 1; sequence <= 8; ++sequence) {
        auto got = h.writer->try_recv();
        ASSERT_EQ(got.status, RecvStatus::Value);
        EXPECT_EQ(got.value->sequence, sequence);
        // Each frame keeps its own capture time, one interval after the previous one.
        EXPECT_EQ(got.value->system_relative_time_100ns, T0 + std::int64_t(sequence - 1) * FRAME_INTERVAL_100NS);
        // Cropped from 65x37 to the 64x36 encode size, at four bytes per pixel.
        EXPECT_EQ(got.value->width, 64u);
        EXPECT_EQ(got.value->height, 36u);
        EXPECT_EQ(got.value->pixels, std::vector<std::uint8_t>(64 * 36 * 4, 0x80));
    }

    // A pool with no free buffer costs the frame; a failed copy halts the recording.
    h.session->fail_next_agile({ cap::AgileError::Kind::NoFreeBuffer, {} });
    h.emit();
    EXPECT_EQ(h.snapshot().writer_dropped_frames, 3u);
    EXPECT_FALSE(h.shared->encoding_halted.load());
    h.session->fail_next_agile({ cap::AgileError::Kind::Failed, { cap::kCodeInvalidWindowHandle, "gone" } });
    h.emit();
    // The frame after the halt is only counted.
    h.emit();
    t = h.snapshot();
    EXPECT_TRUE(h.shared->encoding_halted.load());
    EXPECT_EQ(t.encoder_errors, 1u);
    // 11 + 3 emitted frames, all counted, including the dropped one and the one after the halt.
    EXPECT_EQ(t.captured_frames, 14u);
    // The eight queued frames were taken above, and no later frame reached the channel.
    EXPECT_EQ(h.writer->size(), 0u);
}

TEST(FrameArrival, AGoneRecordingWriterHaltsTheRecording)
{
    RecordingHarness h;
    // Dropping the receiver closes the writer's channel.
    h.writer.reset();
    h.emit();
    h.emit();
    // The first frame finds the channel gone and halts the recording. The second is only counted,
    // so two frames give one error.
    EXPECT_TRUE(h.shared->encoding_halted.load());
    EXPECT_EQ(h.snapshot().encoder_errors, 1u);
    EXPECT_EQ(h.snapshot().captured_frames, 2u);
}

} // namespace
} // namespace mz::window_capture
