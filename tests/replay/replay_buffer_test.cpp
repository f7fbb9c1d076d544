/*
 * Tests for push_replay_packet, snapshot_replay_window and replay_buffer_stats_line, built from
 * helpers that make packets of a chosen size, pts, duration and keyframe flag. A push either
 * refuses a packet and leaves the buffer as it was, or appends it, counts coverage gaps and evicts
 * by retention and byte limit. After an eviction, non-keyframes left at the front are trimmed.
 * Snapshots start from a keyframe and share the buffer's byte blocks. They are refused for bad
 * windows, missing keyframes, holes wider than replay_gap_tolerance_100ns, or a covered end too
 * far short of the window end.
 */
#include "replay/replay_buffer.hpp"

#include <gtest/gtest.h>

namespace {

using namespace mz::window_capture;
using E = ReplayBufferError;

// The fill callback writes nothing, so a block only has a size; every byte count asserted below
// comes from the sizes chosen here.
SharedBytes bytes_of_size(std::size_t n)
{
    // Pages are never touched, so even a 384 MiB block costs nothing.
    return SharedBytes::build(n, [](std::span<std::byte>) { });
}

// With the defaults each packet covers pts..pts+10 and weighs 100 bytes, so total_bytes is 100
// times the packet count in most tests, e.g. three packets give 300.
ReplayPacket packet(std::int64_t pts, std::int64_t duration = 10, bool keyframe = false, std::size_t size = 100)
{
    return { bytes_of_size(size), pts, duration, keyframe };
}

// Fills through the real push so total_bytes, coverage_gaps and evicted_packets match what a run
// of pushes leaves; a refused packet fails the calling test and is left out.
ReplayBuffer filled(std::initializer_list<ReplayPacket> packets)
{
    ReplayBuffer buffer;
    for (auto p : packets)
        EXPECT_TRUE(push_replay_packet(buffer, p));
    return buffer;
}

// Packet pts in buffer order, so one vector comparison shows what survived eviction and trimming.
std::vector<std::int64_t> held_pts(const ReplayBuffer& buffer)
{
    std::vector<std::int64_t> out;
    for (const auto& p : buffer.packets)
        out.push_back(p.pts);
    return out;
}

TEST(ReplayBuffer, PushRefusesBadPacketsInTheCheckOrderAndLeavesTheBufferAlone)
{
    // max - 5 plus a duration of 10 passes the int64 range by 5, so the packet's end cannot be
    // computed.
    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    struct Case {
        const char* name;
        ReplayPacket packet;
        E expected;
    };
    const Case cases[] = {
        { "empty data", { SharedBytes(), 100, 10, true }, E::InvalidPacket },
        { "negative pts", packet(-1), E::InvalidPacket },
        { "zero duration", packet(100, 0), E::InvalidPacket },
        { "negative duration", packet(100, -5), E::InvalidPacket },
        { "larger than the byte limit", packet(100, 10, true, replay_max_bytes + 1), E::ByteOverflow },
        // Size is checked before the end overflow, and the end before the regression.
        { "oversized and overflowing", packet(max, 10, true, replay_max_bytes + 1), E::ByteOverflow },
        { "end overflows", packet(max - 5, 10), E::InvalidPacket },
        { "regression", packet(99), E::TimestampRegression },
    };
    // Each case gets a fresh buffer of pts 90 (keyframe) and 100, 200 bytes in all, so a refusal
    // must leave packets, total_bytes and coverage_gaps exactly as they were. Pts 99 is refused as
    // a regression against the last pts 100, even though it lies before that packet's end at 110.
    for (const auto& c : cases) {
        ReplayBuffer buffer = filled({ packet(90, 10, true), packet(100) });
        auto result = push_replay_packet(buffer, c.packet);
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error(), c.expected) << c.name;
        EXPECT_EQ(held_pts(buffer), (std::vector<std::int64_t> { 90, 100 })) << c.name;
        EXPECT_EQ(buffer.total_bytes, 200u) << c.name;
        EXPECT_EQ(buffer.coverage_gaps, 0u) << c.name;
    }
}

// A gap is counted when a pts lies beyond the previous end: the packet at 65 ends at 75, so 76
// counts one gap, while 60 (equal to the end 50 + 10) and 65 (before the end 70) count none.
TEST(ReplayBuffer, AcceptsEqualPtsAndCountsGapsWithoutTolerance)
{
    ReplayBuffer buffer;
    EXPECT_TRUE(push_replay_packet(buffer, packet(50))); // a first packet need not be a keyframe
    EXPECT_TRUE(push_replay_packet(buffer, packet(50)));
    EXPECT_TRUE(push_replay_packet(buffer, packet(60))); // exactly at the previous end
    EXPECT_TRUE(push_replay_packet(buffer, packet(65))); // overlapping
    EXPECT_EQ(buffer.coverage_gaps, 0u);
    EXPECT_TRUE(push_replay_packet(buffer, packet(76))); // one unit after the end at 75
    EXPECT_EQ(buffer.coverage_gaps, 1u);
    EXPECT_EQ(buffer.packets.size(), 5u);
    EXPECT_EQ(buffer.total_bytes, 500u);
}

TEST(ReplayBuffer, AGapIsCountedEvenWhenTheByteSumThenOverflows)
{
    ReplayBuffer buffer = filled({ packet(0, 10, true) });
    // Adding the next 100 bytes would pass the uint64 range. The push fails with ByteOverflow, but
    // the gap from end 10 to pts 50 has already been counted, so gap counting comes before the
    // byte sum.
    buffer.total_bytes = std::numeric_limits<std::uint64_t>::max() - 10;
    auto result = push_replay_packet(buffer, packet(50));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), E::ByteOverflow);
    EXPECT_EQ(buffer.coverage_gaps, 1u);
    EXPECT_EQ(buffer.packets.size(), 1u);
}

TEST(ReplayBuffer, KeepsThePacketExactlyAtTheRetentionAndEvictsOneUnitLater)
{
    // Retention compares the new packet's end with the oldest pts. R - 10 + 10 = R equals the
    // retention, which is allowed. R - 9 + 10 = R + 1 exceeds it for pts 0 only; pts 10 is R - 9
    // back and stays.
    ReplayBuffer buffer = filled({ packet(0, 10, true), packet(10, 10, true) });
    // New end = 3,000,000,000 exactly after the oldest pts 0: nothing goes.
    ASSERT_TRUE(push_replay_packet(buffer, packet(replay_retention_100ns - 10, 10, true)));
    EXPECT_EQ(buffer.packets.size(), 3u);
    EXPECT_EQ(buffer.evicted_packets, 0u);
    // New end 3,000,000,001 after pts 0: the oldest goes, the one at 10 stays.
    ASSERT_TRUE(push_replay_packet(buffer, packet(replay_retention_100ns - 9, 10, true)));
    EXPECT_EQ(held_pts(buffer).front(), 10);
    EXPECT_EQ(buffer.evicted_packets, 1u);
    EXPECT_EQ(buffer.total_bytes, 300u);
}

TEST(ReplayBuffer, AfterAnEvictionTrimsTheFrontToTheNextKeyframe)
{
    // The new end is R + 15. Pts 0 (R + 15 back) and 10 (R + 5 back) exceed the retention; 20 is
    // within it but not a keyframe, so trimming removes it up to the keyframe at 30. The trimmed
    // packet counts in evicted_packets, giving 3, and four packets remain, giving 400 bytes.
    ReplayBuffer buffer = filled({ packet(0, 10, true), packet(10), packet(20), packet(30, 10, true), packet(40), packet(50) });
    ASSERT_TRUE(push_replay_packet(buffer, packet(replay_retention_100ns + 5, 10)));
    // pts 0 and 10 are too old; 20 is a non-keyframe orphan and is trimmed too.
    EXPECT_EQ(held_pts(buffer), (std::vector<std::int64_t> { 30, 40, 50, replay_retention_100ns + 5 }));
    EXPECT_EQ(buffer.evicted_packets, 3u);
    EXPECT_EQ(buffer.total_bytes, 400u);
}

TEST(ReplayBuffer, ByteLimitIsInclusiveAndAHugeNonKeyframeEmptiesTheBuffer)
{
    ReplayBuffer buffer = filled({ packet(0, 10, true), packet(10) });
    // A packet of exactly replay_max_bytes is accepted. Both older packets are evicted until the
    // total is no more than the limit, which leaves the total exactly at the limit.
    ASSERT_TRUE(push_replay_packet(buffer, packet(20, 10, true, replay_max_bytes)));
    EXPECT_EQ(held_pts(buffer), (std::vector<std::int64_t> { 20 }));
    EXPECT_EQ(buffer.total_bytes, replay_max_bytes);
    EXPECT_EQ(buffer.evicted_packets, 2u);

    ReplayBuffer other = filled({ packet(0, 10, true) });
    // Evicting the keyframe at 0 leaves the huge non-keyframe at the front, and trimming removes
    // it too. The push still succeeds, with an empty buffer, 0 bytes and 2 evictions.
    ASSERT_TRUE(push_replay_packet(other, packet(10, 10, false, replay_max_bytes)));
    EXPECT_TRUE(other.packets.empty());
    EXPECT_EQ(other.total_bytes, 0u);
    EXPECT_EQ(other.evicted_packets, 2u);

    ReplayBuffer empty;
    // A packet over the limit is refused even when nothing could be evicted to make room.
    auto refused = push_replay_packet(empty, packet(0, 10, true, replay_max_bytes + 1));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), E::ByteOverflow);
}

TEST(ReplayBuffer, NoTrimBeforeTheFirstEviction)
{
    // Without an eviction no trim runs, so a front that starts with non-keyframes is kept.
    ReplayBuffer buffer = filled({ packet(0), packet(10), packet(20, 10, true) });
    EXPECT_EQ(buffer.packets.size(), 3u);
    EXPECT_EQ(buffer.evicted_packets, 0u);
}

// A 60 fps-like grid of 10-unit packets with a keyframe every 10.
ReplayBuffer grid(std::int64_t count, std::int64_t step = 10)
{
    ReplayBuffer buffer;
    // Packet i sits at i * step and is a keyframe when i % 10 == 0; with step 10 that gives
    // keyframes at 0, 100, 200 and no gaps.
    for (std::int64_t i = 0; i < count; ++i)
        EXPECT_TRUE(push_replay_packet(buffer, packet(i * step, step, i % 10 == 0)));
    return buffer;
}

TEST(ReplaySnapshot, RefusesBadWindowsInOrder)
{
    ReplayBuffer buffer = grid(30);
    struct Case {
        std::int64_t start, end;
        E expected;
    };
    // A negative start or an end not after the start gives InvalidWindow, and a length over the
    // retention gives WindowTooLong. The last case is both and gives InvalidWindow, so the window
    // shape is checked before its length.
    const Case cases[] = {
        { -1, 10, E::InvalidWindow },
        { 10, 10, E::InvalidWindow },
        { 20, 10, E::InvalidWindow },
        { 0, replay_retention_100ns + 1, E::WindowTooLong },
        { -1, replay_retention_100ns + 100, E::InvalidWindow },
    };
    for (const auto& c : cases) {
        auto result = snapshot_replay_window(buffer, c.start, c.end);
        ASSERT_FALSE(result) << c.start << ".." << c.end;
        EXPECT_EQ(result.error(), c.expected) << c.start << ".." << c.end;
    }
    // A well-formed window on an empty buffer finds no keyframe to start from.
    auto empty = snapshot_replay_window(ReplayBuffer {}, 0, 10);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error(), E::MissingKeyframeCoverage);
}

TEST(ReplaySnapshot, AcceptsAWindowOfExactlyTheRetention)
{
    ReplayBuffer buffer;
    // One packet spanning the whole retention shows that a window length equal to the retention is
    // allowed.
    ASSERT_TRUE(push_replay_packet(buffer, packet(0, replay_retention_100ns, true)));
    auto snap = snapshot_replay_window(buffer, 0, replay_retention_100ns);
    ASSERT_TRUE(snap);
    EXPECT_EQ(snap->packets.size(), 1u);
}

TEST(ReplaySnapshot, StartsAtTheLastKeyframeAtOrBeforeTheStartAndSharesThePackets)
{
    ReplayBuffer buffer = grid(40);
    // The last keyframe at or before 150 is pts 100, so decode_start is 100, start_offset 150 -
    // 100 = 50 and end_offset 255 - 100 = 155. Packets 100..250 are taken (16 of them, 1600
    // bytes), and 260 starts after the end.
    auto snap = snapshot_replay_window(buffer, 150, 255);
    ASSERT_TRUE(snap);
    EXPECT_EQ(snap->decode_start_100ns, 100);
    EXPECT_EQ(snap->start_offset_100ns, 50);
    EXPECT_EQ(snap->end_offset_100ns, 155);
    ASSERT_EQ(snap->packets.size(), 16u); // pts 100 .. 250
    EXPECT_EQ(snap->packets.back().pts, 250);
    EXPECT_EQ(snap->total_bytes, 1600u);
    EXPECT_EQ(snap->tolerated_gaps, 0u);
    // The same data pointer and a use count of 2 show that the snapshot holds the buffer's blocks,
    // not copies.
    EXPECT_EQ(snap->packets.front().data.data(), buffer.packets[10].data.data());
    EXPECT_EQ(buffer.packets[10].data.use_count(), 2);

    auto at_keyframe = snapshot_replay_window(buffer, 200, 260);
    ASSERT_TRUE(at_keyframe);
    EXPECT_EQ(at_keyframe->decode_start_100ns, 200);
    EXPECT_EQ(at_keyframe->start_offset_100ns, 0);
    // The end is exclusive, so a packet whose pts equals the window end is left out.
    EXPECT_EQ(at_keyframe->packets.back().pts, 250); // the packet at pts 260 = end is not taken
}

TEST(ReplaySnapshot, LeavesTheBufferAndReferenceCountsAsTheyWere)
{
    ReplayBuffer buffer = grid(40);
    const auto evicted = buffer.evicted_packets;
    {
        auto snap = snapshot_replay_window(buffer, 150, 255);
        ASSERT_TRUE(snap);
        // Eviction while the snapshot lives does not free its bytes.
        buffer.packets.pop_front();
        EXPECT_EQ(snap->packets.front().data.use_count(), 2);
    }
    // Once the snapshot is gone every block is held by the buffer alone, and snapshotting counted
    // no evictions.
    for (const auto& p : buffer.packets)
        EXPECT_EQ(p.data.use_count(), 1);
    EXPECT_EQ(buffer.evicted_packets, evicted);
    // A refused snapshot must also leave no extra references behind.
    EXPECT_FALSE(snapshot_replay_window(buffer, 150, 10 * replay_gap_tolerance_100ns));
    for (const auto& p : buffer.packets)
        EXPECT_EQ(p.data.use_count(), 1);
}

TEST(ReplaySnapshot, ToleratesHolesUpTo250Milliseconds)
{
    // Packet 0 ends at 10 and the next starts hole units later. A hole equal to the tolerance is
    // accepted and reported in tolerated_gaps; one unit more is a CoverageGap.
    for (std::int64_t hole : { replay_gap_tolerance_100ns, replay_gap_tolerance_100ns + 1 }) {
        ReplayBuffer buffer = filled({ packet(0, 10, true), packet(10 + hole, 10) });
        auto snap = snapshot_replay_window(buffer, 0, 20 + hole);
        if (hole == replay_gap_tolerance_100ns) {
            ASSERT_TRUE(snap);
            EXPECT_EQ(snap->tolerated_gaps, 1u);
        } else {
            ASSERT_FALSE(snap);
            EXPECT_EQ(snap.error(), E::CoverageGap);
        }
    }
}

TEST(ReplaySnapshot, RefusesACoveredEndMoreThan250MillisecondsShort)
{
    // The covered end is 20. A window ending up to the tolerance past it is accepted; one unit
    // more is IncompleteCoverage.
    ReplayBuffer buffer = filled({ packet(0, 10, true), packet(10, 10) }); // covered to 20
    auto exact = snapshot_replay_window(buffer, 0, 20 + replay_gap_tolerance_100ns);
    ASSERT_TRUE(exact);
    auto short_by_more = snapshot_replay_window(buffer, 0, 21 + replay_gap_tolerance_100ns);
    ASSERT_FALSE(short_by_more);
    EXPECT_EQ(short_by_more.error(), E::IncompleteCoverage);
    EXPECT_TRUE(snapshot_replay_window(buffer, 0, 5)); // covered end beyond the window end
}

TEST(ReplayBuffer, StatsLineNamesEveryCounter)
{
    ReplayBuffer buffer = filled({ packet(5, 10, true), packet(15), packet(40, 10, true) });
    // Keyframes are 5 and 40, and the gap is 40 past the end 25. The last four arguments print as
    // dropped, encoder_errors and window=start..end, and first/last pts print as Some(..) or None.
    EXPECT_EQ(replay_buffer_stats_line(buffer, 3, 4, -1, 99),
        "[capture-export] replay buffer: packets=3 keyframes=2 bytes=300 evicted=0 gaps=1 dropped=3 "
        "encoder_errors=4 first_pts=Some(5) last_pts=Some(40) window=-1..99");
    EXPECT_EQ(replay_buffer_stats_line(ReplayBuffer {}, 0, 0, 1, 2),
        "[capture-export] replay buffer: packets=0 keyframes=0 bytes=0 evicted=0 gaps=0 dropped=0 "
        "encoder_errors=0 first_pts=None last_pts=None window=1..2");
}

} // namespace
