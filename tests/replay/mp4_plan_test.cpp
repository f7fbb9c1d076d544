/*
 * Tests plan_replay_mp4, which checks a replay export input and lays out MP4 samples, durations,
 * preroll and payload size before any file is written. Inputs are built the way the buffer would
 * build them. snapshot_of fills the packets, the byte total and the window offsets relative to the
 * first packet's pts, and input_of pairs that snapshot with the fixture's synthetic sequence
 * header. Each refusal spoils a good input in one place, and the case table also pins which check
 * fires first when several would fail. Later tests check that ranges noted on packets plan and
 * write the same clip as splitting at export, and that a real Main-profile stream is refused.
 */
#include "replay/mp4_plan.hpp"

#include "replay/mp4_writer.hpp"
#include "replay/replay_fixture.hpp"

#include <gtest/gtest.h>

namespace {

using namespace mz::window_capture;
using namespace mz::replay_fixture;
using K = ReplayExportErrorKind;

// One packet for snapshot_of, where only pts must be given. The default duration is one 60 fps
// frame in 100 ns units.
struct P {
    std::int64_t pts;
    std::int64_t duration = 166'666;
    bool keyframe = false;
    Bytes data = annex_b_unit(0x41, 20);
};

// A snapshot as the buffer would make it for [start, end), from the given packets.
ReplaySnapshot snapshot_of(std::vector<P> packets, std::int64_t start, std::int64_t end)
{
    ReplaySnapshot snap;
    for (auto& p : packets) {
        // total_bytes must equal the sum of the packet sizes, because the planner refuses a
        // snapshot whose byte count changed.
        snap.total_bytes += p.data.size();
        snap.packets.push_back({ SharedBytes::copy_of(p.data), p.pts, p.duration, p.keyframe });
    }
    snap.requested_start_100ns = start;
    snap.requested_end_100ns = end;
    // The decode start is the first packet's pts, so start_offset is the preroll before the
    // window. For example, a start of 1,000,000 with a first pts of 900,000 gives 100,000.
    snap.decode_start_100ns = packets.empty() ? 0 : packets.front().pts;
    snap.start_offset_100ns = start - snap.decode_start_100ns;
    snap.end_offset_100ns = end - snap.decode_start_100ns;
    return snap;
}

ReplayExportInput input_of(std::vector<P> packets, std::int64_t start, std::int64_t end)
{
    return make_input(snapshot_of(std::move(packets), start, end), synthetic_sequence_header());
}

// Three contiguous 60 fps packets from a keyframe at 0, window [0, 499,998).
ReplayExportInput good_input()
{
    return input_of({ { 0, 166'666, true }, { 166'666 }, { 333'332 } }, 0, 499'998);
}

TEST(Mp4Plan, RefusesBadInputsInTheCheckOrder)
{
    struct Case {
        const char* name;
        std::function<void(ReplayExportInput&)> spoil;
        const char* message;
        K kind;
    };
    const char* provenance = "replay snapshot dimensions or capture-clock provenance are invalid";
    // Moves the window and recomputes both offsets, so the offset-mismatch check does not fire
    // before the check a case is aimed at.
    auto set_window = [](ReplayExportInput& in, std::int64_t start, std::int64_t end) {
        in.snapshot.requested_start_100ns = start;
        in.snapshot.requested_end_100ns = end;
        in.snapshot.start_offset_100ns = start - in.snapshot.decode_start_100ns;
        in.snapshot.end_offset_100ns = end - in.snapshot.decode_start_100ns;
    };
    // The cases are listed in check order. "dimensions before window" spoils both and must report
    // the dimensions. The last case sets High profile together with a regressing pts and must
    // report the timing.
    const Case cases[] = {
        { "width 0", [](auto& in) { in.width = 0; }, provenance, K::InvalidSnapshot },
        { "height 65536", [](auto& in) { in.height = 65'536; }, provenance, K::InvalidSnapshot },
        { "empty clock source", [](auto& in) { in.clock.clock_source.clear(); }, provenance, K::InvalidSnapshot },
        { "other timebase", [](auto& in) { in.clock.timebase_version = "time_alignment.v1"; }, provenance, K::InvalidSnapshot },
        { "dimensions before window",
            [&](auto& in) {
                in.width = 0;
                set_window(in, -5, 10);
            },
            provenance, K::InvalidSnapshot },
        { "negative start", [&](auto& in) { set_window(in, -1, 10); }, "replay export window is invalid", K::InvalidWindow },
        { "empty window", [&](auto& in) { set_window(in, 10, 10); }, "replay export window is invalid", K::InvalidWindow },
        { "decode start after start", [](auto& in) { in.snapshot.decode_start_100ns = 1; }, "replay export window is invalid",
            K::InvalidWindow },
        { "window one unit over 300 s", [&](auto& in) { set_window(in, 0, 3'000'000'001); },
            "replay export window exceeds 300 seconds", K::WindowTooLong },
        { "offsets for another window", [](auto& in) { in.snapshot.end_offset_100ns += 1; },
            "replay snapshot offsets do not match the requested window", K::InvalidSnapshot },
        { "no packets", [](auto& in) { in.snapshot.packets.clear(); }, "replay snapshot has no encoded packets", K::IncompleteCoverage },
        { "first not a keyframe", [](auto& in) { in.snapshot.packets[0].keyframe = false; },
            "replay snapshot does not begin at its decode keyframe", K::MissingKeyframeCoverage },
        { "first not at the decode start", [](auto& in) { in.snapshot.packets[0].pts = 1; },
            "replay snapshot does not begin at its decode keyframe", K::MissingKeyframeCoverage },
        { "zero duration", [](auto& in) { in.snapshot.packets[1].duration = 0; }, "replay snapshot contains an invalid packet",
            K::InvalidSnapshot },
        { "equal pts", [](auto& in) { in.snapshot.packets[1].pts = 0; }, "reordered H.264 packets require DTS/CTS support",
            K::UnsupportedPacketTiming },
        { "later pts regresses", [](auto& in) { in.snapshot.packets[2].pts = 100'000; },
            "reordered H.264 packets require DTS/CTS support", K::UnsupportedPacketTiming },
        { "end overflows", [](auto& in) { in.snapshot.packets[2].duration = std::numeric_limits<std::int64_t>::max(); },
            "encoded packet end timestamp overflowed", K::TimelineOverflow },
        { "not annex b", [](auto& in) { in.snapshot.packets[1].data = SharedBytes::copy_of(Bytes(8, std::byte(7))); },
            "H.264 access unit is not Annex B", K::UnsupportedBitstreamFormat },
        { "byte count changed", [](auto& in) { in.snapshot.total_bytes += 1; },
            "replay snapshot byte count changed after snapshotting", K::InvalidSnapshot },
        { "main profile", [](auto& in) { in.sequence_header = SharedBytes::copy_of(synthetic_sequence_header(77)); },
            "replay MP4 v1 requires the configured no-B H.264 Baseline profile", K::UnsupportedCodecProfile },
        { "no sequence header", [](auto& in) { in.sequence_header = SharedBytes(); },
            "hardware H.264 sequence header is unavailable", K::MissingCodecConfiguration },
        { "profile checked only after the packets",
            [](auto& in) {
                in.sequence_header = SharedBytes::copy_of(synthetic_sequence_header(100));
                in.snapshot.packets[2].pts = 100'000;
            },
            "reordered H.264 packets require DTS/CTS support", K::UnsupportedPacketTiming },
    };
    for (const auto& c : cases) {
        // Each case starts from a fresh good input, so the spoils never add up.
        ReplayExportInput input = good_input();
        c.spoil(input);
        auto plan = plan_replay_mp4(input);
        ASSERT_FALSE(plan) << c.name;
        EXPECT_EQ(plan.error().message, c.message) << c.name;
        EXPECT_EQ(plan.error().kind, c.kind) << c.name;
    }
    ReplayExportInput widest = good_input();
    // 65,535 is the largest width and height accepted, one under the refused 65,536.
    widest.width = widest.height = 65'535;
    EXPECT_TRUE(plan_replay_mp4(widest));
}

TEST(Mp4Plan, ToleratesA250MillisecondHoleAndAShortEndButNotOneUnitMore)
{
    constexpr std::int64_t tolerance = replay_gap_tolerance_100ns;
    // The first packet covers [0, 100), and the second starts after a hole of the given size. The
    // window end keeps the end covered, so only the hole is judged.
    auto with_hole = [](std::int64_t hole) { return input_of({ { 0, 100, true }, { 100 + hole, 100 } }, 0, 200 + hole); };
    auto tolerated = plan_replay_mp4(with_hole(tolerance));
    ASSERT_TRUE(tolerated) << tolerated.error().message;
    // A tolerated hole is counted in the plan, not just let through.
    EXPECT_EQ(tolerated->tolerated_gaps, 1u);
    auto refused = plan_replay_mp4(with_hole(tolerance + 1));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "replay snapshot contains a packet coverage gap");
    EXPECT_EQ(refused.error().kind, K::CoverageGap);

    // The second packet starts inside the first one's span; this overlap counts as no gap.
    auto overlapping = plan_replay_mp4(input_of({ { 0, 300, true }, { 100, 100 } }, 0, 300));
    ASSERT_TRUE(overlapping);
    EXPECT_EQ(overlapping->tolerated_gaps, 0u);

    // A last packet that ends up to the tolerance short of the window end is still accepted. One
    // unit further short gives IncompleteCoverage.
    EXPECT_TRUE(plan_replay_mp4(input_of({ { 0, 100, true } }, 0, 100 + tolerance)));
    auto short_end = plan_replay_mp4(input_of({ { 0, 100, true } }, 0, 101 + tolerance));
    ASSERT_FALSE(short_end);
    EXPECT_EQ(short_end.error().message, "replay snapshot ends before the requested window");
    EXPECT_EQ(short_end.error().kind, K::IncompleteCoverage);
}

TEST(Mp4Plan, AWindowOfExactly300SecondsPasses)
{
    // 3,000,000,000 units of 100 ns is exactly 300 s, the bound whose one-over case is refused
    // above.
    auto plan = plan_replay_mp4(input_of({ { 0, 3'000'000'000, true } }, 0, 3'000'000'000));
    ASSERT_TRUE(plan) << plan.error().message;
    EXPECT_EQ(plan->visible_duration_100ns, 3'000'000'000u);
}

TEST(Mp4Plan, SampleDurationsFollowTheNextPtsAndTheLastPacketsOwnDuration)
{
    // With pts 0, 166,666 and 333,332, each sample lasts until the next pts and the last uses its
    // own 166,666, for a total of 499,998.
    auto plan = plan_replay_mp4(good_input());
    ASSERT_TRUE(plan) << plan.error().message;
    ASSERT_EQ(plan->samples.size(), 3u);
    for (const auto& s : plan->samples)
        EXPECT_EQ(s.duration_100ns, 166'666u);
    EXPECT_EQ(plan->media_duration_100ns, 499'998u);

    // A last duration of 200,000 pushes the media to 333,332 + 200,000 = 533,332, past the 499,998
    // window end.
    auto longer_last = plan_replay_mp4(input_of({ { 0, 166'666, true }, { 166'666 }, { 333'332, 200'000 } }, 0, 499'998));
    ASSERT_TRUE(longer_last);
    EXPECT_EQ(longer_last->samples.back().duration_100ns, 200'000u);
    EXPECT_EQ(longer_last->media_duration_100ns, 533'332u);

    // Even with a window ending at 100,000, the single sample keeps its own 123,456.
    auto single = plan_replay_mp4(input_of({ { 0, 123'456, true } }, 0, 100'000));
    ASSERT_TRUE(single);
    EXPECT_EQ(single->samples.front().duration_100ns, 123'456u);
}

TEST(Mp4Plan, SampleSizesCountALengthPrefixPerNalUnit)
{
    // Each unit is stored behind a 4-byte length instead of its start code, so the size is 10 + 20
    // + 1000 + 3 × 4 = 1,042.
    Bytes three = concat({ annex_b_unit(0x09, 10), annex_b_unit(0x06, 20), annex_b_unit(0x65, 1000) });
    auto plan = plan_replay_mp4(input_of({ { 0, 100, true, three } }, 0, 100));
    ASSERT_TRUE(plan) << plan.error().message;
    EXPECT_EQ(plan->samples[0].size, 1'042u);
    EXPECT_EQ(plan->samples[0].range_count, 3u);
    EXPECT_EQ(plan->payload_bytes, 1'042u);
    EXPECT_TRUE(plan->samples[0].keyframe);
}

TEST(Mp4Plan, PrerollAndVisibleDurationComeFromTheWindow)
{
    // Keyframe at 900,000 and window [1,000,000, 2,000,000). That gives 100,000 of preroll,
    // 1,000,000 visible, and 1,100,000 of media from the packet's own duration.
    auto plan = plan_replay_mp4(input_of({ { 900'000, 1'100'000, true } }, 1'000'000, 2'000'000));
    ASSERT_TRUE(plan) << plan.error().message;
    EXPECT_EQ(plan->decode_preroll_100ns, 100'000);
    EXPECT_EQ(plan->visible_duration_100ns, 1'000'000u);
    EXPECT_EQ(plan->media_duration_100ns, 1'100'000u);
}

TEST(Mp4Plan, ValuesBeyond32BitsAreRefused)
{
    // 0x1'0000'0000 is one more than a 32-bit field holds.
    auto long_sample = plan_replay_mp4(input_of({ { 0, 0x1'0000'0000, true } }, 0, 100));
    ASSERT_FALSE(long_sample);
    EXPECT_EQ(long_sample.error().message, "MP4 sample duration exceeds the MP4 v0 timeline");
    EXPECT_EQ(long_sample.error().kind, K::TimelineOverflow);

    // Two 3,000,000,000 samples give 6,000,000,000, past the 4,294,967,295 a 32-bit duration
    // holds, even though the window itself is valid.
    auto long_media = plan_replay_mp4(input_of({ { 0, 3'000'000'000, true }, { 3'000'000'000, 3'000'000'000 } }, 0, 3'000'000'000));
    ASSERT_FALSE(long_media);
    EXPECT_EQ(long_media.error().message, "media duration exceeds the MP4 v0 timeline");

    // The mdat size field holds payload + 8 in 32 bits.
    EXPECT_EQ(checked_mp4_payload_bytes(0xFFFFFFF7), 0xFFFFFFF7u);
    // 0xFFFFFFF7 + 8 is 0xFFFFFFFF, the largest size the field holds, so one more payload byte
    // overflows.
    auto too_big = checked_mp4_payload_bytes(0xFFFFFFF8);
    ASSERT_FALSE(too_big);
    EXPECT_EQ(too_big.error().message, "MP4 media payload exceeds the v1 file limit");
    EXPECT_EQ(too_big.error().kind, K::TimelineOverflow);
}

TEST(Mp4Plan, RangesNotedWhenStoredPlanAndWriteTheSameClipAsSplittingAtExport)
{
    Bytes idr = concat({ annex_b_unit(0x09, 2), annex_b_unit(0x67, 12), annex_b_unit(0x68, 4), annex_b_unit(0x65, 900) });
    // A 3-byte start code and trailing zeros before the next one.
    Bytes short_code = concat({ annex_b_unit(0x09, 2), Bytes { std::byte(0), std::byte(0) } });
    // The two zeros appended above end the first unit, so 0,0,1 here makes a three-byte code after
    // trailing zeros.
    short_code.insert(short_code.end(), { std::byte(0), std::byte(0), std::byte(1), std::byte(0x41), std::byte(7) });
    // An access unit cut into many slices, as the software encoder's threads cut each picture.
    Bytes many = annex_b_unit(0x09, 2);
    for (int i = 0; i < 16; ++i)
        many = concat({ many, annex_b_unit(0x41, 30 + i) });
    struct Case {
        const char* name;
        std::vector<P> packets;
        bool all_noted;
    };
    // The not-Annex-B packet cannot be noted, so its nal_ranges stays null, and both plans must
    // then fail in the same way.
    std::vector<Case> cases {
        { "typical", { { 0, 100, true, idr }, { 100, 100, false, short_code } }, true },
        { "many slices", { { 0, 100, true, idr }, { 100, 100, false, many } }, true },
        { "not Annex B", { { 0, 100, true, idr }, { 100, 100, false, Bytes(16, std::byte(7)) } }, false },
    };
    for (const auto& c : cases) {
        // Two copies of one input. The first keeps its packets without notes, so the planner
        // splits at export; the second has its ranges noted up front.
        auto scanned = input_of(c.packets, 0, 200);
        auto noted = input_of(c.packets, 0, 200);
        bool all_noted = true;
        for (auto& packet : noted.snapshot.packets) {
            note_nal_ranges(packet);
            all_noted = all_noted && packet.nal_ranges != nullptr;
        }
        EXPECT_EQ(all_noted, c.all_noted) << c.name;
        // The first packet is a valid access unit in every case, so its note must always be set.
        EXPECT_TRUE(noted.snapshot.packets.front().nal_ranges) << c.name;

        auto from_scan = plan_replay_mp4(scanned);
        auto from_notes = plan_replay_mp4(noted);
        ASSERT_EQ(from_scan.has_value(), from_notes.has_value()) << c.name;
        if (!from_scan) {
            EXPECT_EQ(from_notes.error().message, from_scan.error().message) << c.name;
            continue;
        }
        // Both plans must hold the same ranges and payload, and both writes must produce
        // byte-identical files.
        EXPECT_EQ(from_notes->nal_ranges, from_scan->nal_ranges) << c.name;
        EXPECT_EQ(from_notes->payload_bytes, from_scan->payload_bytes) << c.name;
        VectorSink scan_file, note_file;
        ASSERT_TRUE(write_mp4_file(scan_file, scanned, *from_scan)) << c.name;
        ASSERT_TRUE(write_mp4_file(note_file, noted, *from_notes)) << c.name;
        EXPECT_EQ(note_file.bytes(), scan_file.bytes()) << c.name;
    }
}

TEST(Mp4Plan, RefusesTheMainProfileFixtureFromTheRealEncoder)
{
    auto main_stream = load_fixture("main.h264");
    // The fixture is generated with ffmpeg; without it the test is skipped rather than failed.
    if (!main_stream)
        GTEST_SKIP() << "fixture main.h264 was not generated (no ffmpeg)";
    // The access units go through the real buffer and are snapshotted over their whole span, so
    // the refusal comes from a stream the buffer accepted.
    auto packets = packets_on_grid(main_stream->access_units);
    ReplayBuffer buffer;
    for (auto& p : packets)
        ASSERT_TRUE(push_replay_packet(buffer, p));
    auto snap = snapshot_replay_window(buffer, 0, grid_pts(std::int64_t(packets.size())));
    ASSERT_TRUE(snap);
    auto plan = plan_replay_mp4(make_input(std::move(*snap), main_stream->sequence_header, 192, 108));
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error().message, "replay MP4 v1 requires the configured no-B H.264 Baseline profile");
}

} // namespace
