// The worker side of the hand-off: window mapping, queueing, the in-flight count, the reply channel and
// the export server's mux thread.
#include "capture_coordinator/export_harness.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace mz::export_test {
namespace {

using namespace std::chrono_literals;
using K = wc::ReplayExportErrorKind;

// A bare capture state with the anchor used across these tests. 5'000'000'000'000 ns is
// 50'000'000'000 in 100 ns units, so by default the anchor time and the first frame fall on the
// same PTS.
struct MappingState {
    wc::WindowCaptureState state = *wc::new_window_capture_state(32, wc::CaptureServices {});
    MappingState(std::int64_t anchor_ms = kAnchorUtcMs, records::u128 anchor_ns = 5'000'000'000'000,
        std::optional<std::int64_t> first_frame = kAnchorPts)
    {
        records::CaptureClockAnchor anchor;
        anchor.utc_epoch_ms = anchor_ms;
        anchor.monotonic_elapsed_ns = anchor_ns;
        anchor.clock_source = "utc_epoch_ms+qpc+wgc_system_relative_time";
        state.clock_anchor = anchor;
        (void)state.telemetry->with_locked([&](wc::CaptureTelemetry& t) { t.first_srt_100ns = first_frame; });
    }
};

TEST(MapExportWindow, MapsUtcMillisecondsOntoTheCaptureClock)
{
    // Each PTS is anchor_ns / 100 plus (ms − anchor ms) × 10'000. Ten seconds later gives
    // 50'000'000'000 + 100'000'000 = 50'100'000'000. An anchor of …099 ns still divides down to
    // 50'000'000'000, and 1 ms adds 10'000. Exactly 300 s is accepted, at 53'000'000'000.
    struct Case {
        const char* name;
        records::u128 anchor_ns;
        std::int64_t start_ms, end_ms;
        wc::ExportPtsWindow want;
    } cases[] = {
        { "five seconds", 5'000'000'000'000, kAnchorUtcMs + 10'000, kAnchorUtcMs + 15'000, { 50'100'000'000, 50'150'000'000 } },
        { "counter rounded down", 5'000'000'000'099, kAnchorUtcMs, kAnchorUtcMs + 1, { 50'000'000'000, 50'000'010'000 } },
        { "exactly 300 s", 5'000'000'000'000, kAnchorUtcMs, kAnchorUtcMs + 300'000, { 50'000'000'000, 53'000'000'000 } },
        { "before the anchor, after the first frame", 5'000'000'000'000, kAnchorUtcMs - 1'000, kAnchorUtcMs,
            { 49'990'000'000, 50'000'000'000 } },
    };
    for (const auto& c : cases) {
        // The first frame at 49'000'000'000 lies 100 s before the anchor. A window 1 s before the
        // anchor, at 49'990'000'000, is therefore still after it.
        MappingState m(kAnchorUtcMs, c.anchor_ns, 49'000'000'000);
        auto window = wc::map_export_window(m.state, c.start_ms, c.end_ms);
        ASSERT_TRUE(window) << c.name << ": " << window.error();
        EXPECT_EQ(*window, c.want) << c.name;
    }
}

TEST(MapExportWindow, EachRefusalHasItsText)
{
    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    constexpr auto min = std::numeric_limits<std::int64_t>::min();
    struct Case {
        const char* text;
        std::function<void(wc::WindowCaptureState&)> change;
        std::int64_t start_ms = kAnchorUtcMs + 1'000;
        std::int64_t end_ms = kAnchorUtcMs + 2'000;
    };
    // Equal or reversed ends are invalid, and min..max is refused as too long rather than as an
    // overflow. The start cases overflow on (ms − anchor) × 10'000. The end case zeroes the
    // anchor, so over a 2 ms window max / 10'000 − 1 still maps but max / 10'000 + 1 does not. A
    // first frame of −1 is invalid, and 1 ms before the anchor precedes the first frame.
    std::vector<Case> cases = {
        { "capture window is invalid", {}, kAnchorUtcMs, kAnchorUtcMs },
        { "capture window is invalid", {}, max, min },
        { "capture window exceeds replay retention", {}, kAnchorUtcMs, kAnchorUtcMs + 300'001 },
        { "capture window exceeds replay retention", {}, min, max },
        { "capture clock is unavailable", [](auto& s) { s.clock_anchor.reset(); } },
        { "capture clock source is unsupported",
            [](auto& s) { s.clock_anchor->clock_source = "utc_epoch_ms+monotonic_fallback+wgc_system_relative_time"; } },
        { "window capture queue is unavailable", [](auto& s) { s.telemetry->poison_for_test(); } },
        { "capture source PTS anchor is unavailable",
            [](auto& s) { (void)s.telemetry->with_locked([](wc::CaptureTelemetry& t) { t.first_srt_100ns.reset(); }); } },
        { "capture start mapping overflow", {}, max - 1'000, max },
        { "capture start mapping overflow", {}, min, min + 1'000 },
        { "capture end mapping overflow",
            [](auto& s) {
                s.clock_anchor->utc_epoch_ms = 0;
                s.clock_anchor->monotonic_elapsed_ns = 0;
            },
            max / 10'000 - 1, max / 10'000 + 1 },
        { "capture source PTS anchor is invalid",
            [](auto& s) { (void)s.telemetry->with_locked([](wc::CaptureTelemetry& t) { t.first_srt_100ns = -1; }); } },
        { "capture window precedes the first source PTS", {}, kAnchorUtcMs - 1, kAnchorUtcMs + 1'000 },
    };
    for (const auto& c : cases) {
        // A fresh state per case keeps each change to that case.
        MappingState m;
        if (c.change)
            c.change(m.state);
        auto window = wc::map_export_window(m.state, c.start_ms, c.end_ms);
        ASSERT_FALSE(window) << c.text;
        EXPECT_EQ(window.error(), c.text);
    }
}

TEST(QueueReplayExport, OffersOneCommandWithoutWaiting)
{
    MappingState m;
    // Without a worker handle, the command cannot be queued.
    auto not_running = wc::queue_replay_export(m.state, 1, 2, "/tmp/a.mp4");
    EXPECT_EQ(not_running.error(), (wc::ReplayExportError { "hardware window capture is not running", K::CaptureUnavailable }));

    // A one-slot channel takes the place of the worker's export queue.
    auto [sender, receiver] = make_channel<wc::ExportCommandPtr>(1);
    m.state.worker = std::make_unique<wc::CaptureWorkerHandle>();
    m.state.worker->export_sender = std::move(sender);
    auto first = wc::queue_replay_export(m.state, 10, 20, "/tmp/a.mp4");
    ASSERT_TRUE(first);
    // The slot is full, so the second offer fails as busy immediately instead of waiting.
    auto busy = wc::queue_replay_export(m.state, 10, 20, "/tmp/b.mp4");
    EXPECT_EQ(busy.error(), (wc::ReplayExportError { "hardware replay export queue is busy", K::ExportBusy }));

    auto taken = receiver.try_recv();
    ASSERT_EQ(taken.status, RecvStatus::Value);
    EXPECT_EQ((*taken.value)->output_path, "/tmp/a.mp4");
    EXPECT_EQ((*taken.value)->start_pts_100ns, 10);
    EXPECT_EQ((*taken.value)->end_pts_100ns, 20);

    // With the receiving side closed, the worker counts as unavailable.
    receiver.close();
    auto gone = wc::queue_replay_export(m.state, 10, 20, "/tmp/c.mp4");
    EXPECT_EQ(gone.error(), (wc::ReplayExportError { "hardware window capture worker is unavailable", K::CaptureUnavailable }));
    // The first command is released unanswered with the worker's side: its waiter sees the close.
    taken.value->reset();
    EXPECT_EQ(first->recv_for(1s).status, RecvStatus::Closed);
}

TEST(ExportInFlight, CountSaturatesAtBothEnds)
{
    MappingState m;
    // Two marks followed by three clears: the count stops at zero instead of wrapping.
    wc::mark_export_in_flight(m.state);
    wc::mark_export_in_flight(m.state);
    EXPECT_TRUE(wc::export_in_flight(m.state));
    for (int i = 0; i < 3; ++i)
        wc::clear_export_in_flight(m.state);
    EXPECT_EQ(**m.state.export_in_flight->lock(), 0u);
    **m.state.export_in_flight->lock() = std::numeric_limits<std::uint64_t>::max();
    wc::mark_export_in_flight(m.state);
    EXPECT_EQ(**m.state.export_in_flight->lock(), std::numeric_limits<std::uint64_t>::max());
    m.state.export_in_flight->poison_for_test();
    wc::clear_export_in_flight(m.state); // left alone, no fault
    // With the lock poisoned, export_in_flight still reports an export in flight.
    EXPECT_TRUE(wc::export_in_flight(m.state));
}

TEST(ExportReplyChannel, AnOutcomeAfterTheWaiterGaveUpGoesToTheLateAction)
{
    wc::ReplayExportOutcome outcome;
    outcome.packet_count = 42;
    {
        auto [sender, receiver] = wc::make_export_reply_channel();
        std::uint64_t late_packets = 0;
        // abandon before any delivery returns nothing and registers the late action. The later
        // deliver then runs that action with the outcome.
        EXPECT_FALSE(receiver.abandon([&](const wc::ReplayExportOutcome& o) { late_packets = o.packet_count; }));
        EXPECT_EQ(sender.deliver(outcome), wc::ReplyDelivery::HandedToLateAction);
        EXPECT_EQ(late_packets, 42u);
    }
    {
        // Sent before the waiter gave up: abandon() hands it back instead.
        auto [sender, receiver] = wc::make_export_reply_channel();
        EXPECT_EQ(sender.deliver(outcome), wc::ReplyDelivery::Delivered);
        bool late_ran = false;
        auto already = receiver.abandon([&](const wc::ReplayExportOutcome&) { late_ran = true; });
        ASSERT_TRUE(already && already->has_value());
        EXPECT_EQ((*already)->packet_count, 42u);
        // The late action is not run for an outcome that abandon already handed back.
        EXPECT_FALSE(late_ran);
    }
    {
        auto [sender, receiver] = wc::make_export_reply_channel();
        // The optional lets the receiver be destroyed while the sender still lives, which the
        // structured binding alone cannot do.
        std::optional<wc::ExportReplyReceiver> dropped(std::move(receiver));
        dropped.reset();
        EXPECT_EQ(sender.deliver(outcome), wc::ReplyDelivery::ReceiverGone);
    }
}

TEST(ReplayExportServer, BuildsTheInputFromTheBufferWithoutCopyingPackets)
{
    ExportHarness h;
    (void)h.capture->with_locked([](wc::WindowCaptureState& s) {
        (void)s.telemetry->with_locked([](wc::CaptureTelemetry& t) {
            // Records one resize event at kAnchorPts, so the export input has geometry to carry.
            wc::record_resize_event(t, { 1'700'000'001'000, 800, 600, 10, 20, 780, 580, 0.5, true }, kAnchorPts);
        });
        return 0;
    });
    // Takes the telemetry pointer out of the capture state, for build_replay_export_input.
    auto telemetry = h.capture->with_locked([](wc::WindowCaptureState& s) { return s.telemetry; }).value();
    // The window runs 2 s to 4 s after the anchor, so at 60 frames per second the first packet is
    // frame 120.
    auto input = wc::build_replay_export_input(kAnchorPts + 20'000'000, kAnchorPts + 40'000'000, 1920, 1080, h.anchor, h.encoder,
        telemetry);
    ASSERT_TRUE(input);
    const auto stored = h.encoder.store.with_locked([](const wc::ReplayStore& s) { return s; }).value();
    // Equal data pointers show the snapshot shares the stored packet's bytes rather than copying
    // them.
    EXPECT_EQ(input->snapshot.packets.front().data.data(), stored.buffer.packets[120].data.data());
    EXPECT_EQ(input->sequence_header.size(), stored.sequence_header.size());
    ASSERT_EQ(input->geometry_events.size(), 1u);
    // The event comes back without its final flag.
    EXPECT_EQ(input->geometry_events[0], (records::GeometryEvent { 1'700'000'001'000, 800, 600, 10, 20, 780, 580, 0.5 }));

    // Poisoned telemetry drops the geometry, but the input still builds.
    telemetry->poison_for_test();
    auto without_geometry = wc::build_replay_export_input(kAnchorPts, kAnchorPts + 10'000'000, 1920, 1080, h.anchor, h.encoder,
        telemetry);
    ASSERT_TRUE(without_geometry);
    EXPECT_TRUE(without_geometry->geometry_events.empty());

    // Starting 1 s before the first buffered packet leaves the window without keyframe coverage.
    auto uncovered = wc::build_replay_export_input(kAnchorPts - 10'000'000, kAnchorPts + 10'000'000, 1920, 1080, h.anchor,
        h.encoder, telemetry);
    EXPECT_EQ(uncovered.error(),
        (wc::ReplayExportError { "replay snapshot failed: MissingKeyframeCoverage", K::MissingKeyframeCoverage }));
}

TEST(ReplayExportServer, APanickingWriterAnswersIoFailureAndLeavesTheServerUsable)
{
    ExportHarness h;
    h.writer = [](wc::ReplayExportInput, std::filesystem::path,
                   wc::ClipCompanion*) -> std::expected<wc::ReplayExportOutcome, wc::ReplayExportError> {
        throw std::runtime_error("sample table exploded");
    };
    // Builds a command by hand and serves it directly, bypassing handle_export. It then waits for
    // the reply and for the mux to finish before the next use.
    auto serve = [&](std::filesystem::path path) {
        auto [reply, receiver] = wc::make_export_reply_channel();
        auto command = std::make_shared<wc::ExportCommand>(wc::ExportCommand { std::move(reply), std::move(path), kAnchorPts,
            kAnchorPts + 10'000'000 });
        h.server->serve(command,
            { &h.encoder, 1920, 1080, &h.anchor,
                h.capture->with_locked([](wc::WindowCaptureState& s) { return s.telemetry; }).value() });
        auto got = receiver.recv_for(10s);
        h.server->wait_for_running();
        return got;
    };
    auto panicked = serve(h.root / "a.mp4");
    ASSERT_EQ(panicked.status, RecvStatus::Value);
    // A throwing writer is answered as an IoFailure instead of being propagated.
    EXPECT_EQ(panicked.value->error(), (wc::ReplayExportError { "hardware replay export panicked", K::IoFailure }));
    EXPECT_NE(h.native_log().find("[capture-export] mux: PANICKED: sample table exploded"), std::string::npos);

    h.writer = [](wc::ReplayExportInput input, std::filesystem::path path, wc::ClipCompanion* companion) {
        return wc::export_replay_mp4(std::move(input), path, platform::system_file_ops(), companion);
    };
    auto written = serve(h.root / "b.mp4");
    ASSERT_EQ(written.status, RecvStatus::Value);
    ASSERT_TRUE(written.value->has_value()) << written.value->error().message;
    // A 1 s window at 60 frames per second gives 60 packets, and the write shows the server still
    // works after the throw.
    EXPECT_EQ((*written.value)->packet_count, 60u);
    EXPECT_TRUE(std::filesystem::exists(h.root / "b.mp4"));
}

} // namespace
} // namespace mz::export_test
