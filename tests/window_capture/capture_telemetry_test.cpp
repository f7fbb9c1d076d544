/*
 * Tests frame checks and the telemetry kept while capturing: the order in which
 * validate_captured_frame reports faults, the counters and bounded metadata queue that
 * queue_captured_frame maintains, the capped resize history, and the start-failure record kept in
 * a Guarded cell tied to a start generation. The last test feeds environment switches through an
 * EnvLookup and time through a FakeClock, so the stored record can be checked field by field.
 */
#include "window_capture/capture_telemetry.hpp"

#include "fakes/fake_clock.hpp"

#include <gtest/gtest.h>

#include <map>

namespace mz::window_capture {
namespace {

std::string error_of(const std::expected<void, std::string>& result)
{
    // Turns a result into its error text, or "" on success, so expectations can compare strings.
    return result ? std::string() : result.error();
}

// A 4x2 frame with no pixel payload unless a test adds one.
CapturedFrame frame(std::uint64_t sequence, std::int64_t time, std::uint32_t w = 4, std::uint32_t h = 2)
{
    CapturedFrame f;
    f.sequence = sequence;
    f.system_relative_time_100ns = time;
    f.width = w;
    f.height = h;
    return f;
}

TEST(CapturedFrameChecks, FirstFailureWins)
{
    auto bad_pixels = frame(1, 0);
    // 5 bytes fits no 4x2 frame, while every other field is valid.
    bad_pixels.pixels.resize(5);
    // Early rows break several rules at once, so each expected message shows which check comes
    // first.
    struct Case {
        CapturedFrame frame;
        const char* error;
    } cases[] = {
        { frame(0, -1, 0, 0), "frame sequence must be positive" },
        { frame(1, -1, 0, 2), "frame dimensions must be positive" },
        { frame(1, -1), "frame timestamp must be non-negative" },
        { frame(1, 0, 1u << 31, 1u << 31), "frame dimensions overflow pixel size" },
        { bad_pixels, "frame pixel payload has unexpected length" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(error_of(validate_captured_frame(c.frame)), c.error);
    auto good = frame(1, 0);
    // 4 × 2 pixels at 4 bytes each make 32 bytes.
    good.pixels.resize(4 * 2 * 4);
    EXPECT_TRUE(validate_captured_frame(good));
}

TEST(CapturedFrameChecks, CountingAndTheMetadataQueue)
{
    // The metadata queue holds at most 2 frames.
    CaptureTelemetry t(2);
    EXPECT_TRUE(queue_captured_frame(t, frame(1, 100)));
    EXPECT_TRUE(queue_captured_frame(t, frame(2, 100))); // equal time passes
    // An earlier time is rejected and counted as invalid, not as captured.
    EXPECT_EQ(error_of(queue_captured_frame(t, frame(3, 99))), "frame timestamps must be monotonic");
    // Frame 4 is valid and counted, but the full queue drops its metadata; frames 1, 2 and 4 make
    // the 3 captured.
    EXPECT_TRUE(queue_captured_frame(t, frame(4, 200))); // queue full: dropped, no error
    EXPECT_EQ(t.captured_frames, 3u);
    EXPECT_EQ(t.invalid_frames, 1u);
    EXPECT_EQ(t.metadata_queue.size(), 2u);
    EXPECT_EQ(t.metadata_dropped_frames, 1u);
    EXPECT_EQ(t.first_srt_100ns, 100);
    // The time range spans the accepted frames, 100 to 200; the rejected 99 is left out.
    EXPECT_EQ(t.last_srt_100ns, 200);

    // reset clears counters and times but keeps the queue capacity.
    t.reset();
    EXPECT_EQ(t.captured_frames, 0u);
    EXPECT_FALSE(t.first_srt_100ns);
    EXPECT_EQ(t.frame_queue_capacity, 2u);
}

TEST(CaptureTelemetry, KeepsTheLastSixteenResizeEvents)
{
    CaptureTelemetry t;
    // 17 events are pushed into a history capped at 16.
    for (int i = 0; i < 17; ++i)
        record_resize_event(t, records::ResizeEvent { .at_utc_ms = i }, i);
    ASSERT_EQ(t.resize_events.size(), 16u);
    // The oldest event, number 0, is evicted, so the front is number 1.
    EXPECT_EQ(t.resize_events.front().second.at_utc_ms, 1);
}

TEST(StartDiagnostics, RecordsSwitchesAndRespectsTheStartGeneration)
{
    // "1 " has a trailing space, to check that switch values are compared exactly.
    std::map<std::string, std::string> env { { "MIRELO_ZANDIT_WGC_RETRY_MODE", "strict" },
        { "MIRELO_ZANDIT_FORCE_ADAPTER_RETRY", "1 " }, { "MIRELO_ZANDIT_SIMULATE_DEFAULT_DEVICE_FAILURE", "1" } };
    EnvLookup lookup = [&](const char* name) -> std::optional<std::string> {
        auto it = env.find(name);
        return it == env.end() ? std::nullopt : std::optional(it->second);
    };
    fakes::FakeClock clock;
    clock.set_utc_ms(1234);
    Guarded<StartDiagnosticsCell> cell;
    (void)cell.with_locked([](StartDiagnosticsCell& c) { c.generation = 2; });

    record_start_failure_if_absent(cell, 2, "first", lookup, clock);
    // The if-absent form keeps an existing record.
    record_start_failure_if_absent(cell, 2, "second", lookup, clock); // keeps the first
    // A worker of an older start cannot overwrite the record of this one.
    store_start_failure(cell, 1, record_capture_start_failure("stale", {}, {}, lookup, clock));
    auto record = *cell.with_locked([](StartDiagnosticsCell& c) { return c.record; });
    ASSERT_TRUE(record);
    EXPECT_EQ(record->last_start_error, "first");
    EXPECT_EQ(record->retry_mode, "strict");
    EXPECT_FALSE(record->force_adapter_retry); // "1 " is not "1"
    EXPECT_TRUE(record->simulate_default_device_failure);
    EXPECT_EQ(record->at_utc_ms, 1234);

    // A store with the current generation replaces the record, unlike the if-absent form above.
    store_start_failure(cell, 2,
        record_capture_start_failure("worker", { { "gpu", "luid:0000000000000001", "skip", "m" } }, {}, lookup, clock));
    EXPECT_EQ((*cell.with_locked([](StartDiagnosticsCell& c) { return c.record; }))->last_start_error, "worker");
}

} // namespace
} // namespace mz::window_capture
