/*
 * Pins the writer side of receipts. to_compact_json must reproduce kSampleReceiptBytes byte for
 * byte, keys in field order. to_json_value builds a generic value whose dump sorts keys, and
 * returns an error instead when the 128-bit qpcNs does not fit in 64 bits. Non-finite scales are
 * written as null in both forms, and stored_capture_clock must copy an anchor field for field.
 */
#include "records/receipt.hpp"

#include "sample_records.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace mz::records;
using mz::records::testing::sample_receipt;

TEST(ReceiptFileForm, PinsTheExactBytesOfAReceiptWithGeometryEvents)
{
    EXPECT_EQ(to_compact_json(sample_receipt()), mz::records::testing::kSampleReceiptBytes);
}

TEST(ReceiptFileForm, EmptyGeometryAndNonFiniteScale)
{
    auto receipt = sample_receipt();
    receipt.replay.geometry_events.clear();
    // An empty list still writes the key with [] in its usual place, last inside replay and just
    // before file.
    EXPECT_NE(to_compact_json(receipt).find("\"geometryEvents\":[]},\"file\""), std::string::npos);

    // Infinity has no JSON spelling, so the compact writer emits null for scale and keeps the
    // other fields in field order.
    GeometryEvent event { 0, 1, 2, 3, 4, 5, 6, std::numeric_limits<double>::infinity() };
    EXPECT_EQ(to_compact_json(event),
        "{\"canonicalMs\":0,\"srcWidth\":1,\"srcHeight\":2,\"dstX\":3,\"dstY\":4,"
        "\"dstWidth\":5,\"dstHeight\":6,\"scale\":null}");
    // NaN gets the same null through the value form, whose dump lists the keys alphabetically.
    event.scale = std::nan("");
    EXPECT_EQ(to_json_value(event).dump(),
        "{\"canonicalMs\":0,\"dstHeight\":6,\"dstWidth\":5,\"dstX\":3,\"dstY\":4,"
        "\"scale\":null,\"srcHeight\":2,\"srcWidth\":1}");
}

TEST(ReceiptValueForm, WritesReplayAndFileWithSortedKeys)
{
    auto receipt = sample_receipt();
    // 2^64 - 1 is the largest qpcNs the value form can carry. resize(1) keeps only the first
    // event, keeping the expected text short.
    receipt.replay.capture_clock.qpc_ns = std::numeric_limits<std::uint64_t>::max();
    receipt.replay.geometry_events.resize(1);
    auto replay = to_json_value(receipt.replay);
    ASSERT_TRUE(replay.has_value());
    EXPECT_EQ(replay->dump(),
        "{\"captureClock\":{\"clockSource\":\"utc_epoch_ms+qpc+wgc_system_relative_time\","
        "\"qpcNs\":18446744073709551615,\"timebaseVersion\":\"time_alignment.v2\",\"utcEpochMs\":1765699990000},"
        "\"decodePreroll100ns\":50,\"decodeStart100ns\":50,\"encodedBytes\":4096,"
        "\"geometryEvents\":[{\"canonicalMs\":1765699995000,\"dstHeight\":1080,\"dstWidth\":1920,\"dstX\":0,"
        "\"dstY\":0,\"scale\":1.0,\"srcHeight\":1080,\"srcWidth\":1920}],"
        "\"packetCount\":3,\"reencodedFrames\":0,\"requestedEnd100ns\":200,\"requestedStart100ns\":100,"
        "\"visibleDuration100ns\":100}");
    EXPECT_EQ(to_json_value(receipt.file).dump(),
        "{\"digest\":\"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\",\"size\":123456789}");
}

TEST(ReceiptValueForm, QpcAtOrAbove2To64CannotBeCarried)
{
    auto receipt = sample_receipt();
    // One past 2^64 - 1. The compact writer still prints all its digits, but the value form
    // refuses the replay and the clock alone with "number out of range".
    receipt.replay.capture_clock.qpc_ns = u128(1) << 64;
    EXPECT_EQ(to_compact_json(receipt.replay.capture_clock).find("\"qpcNs\":18446744073709551616,") != std::string::npos, true);
    auto replay = to_json_value(receipt.replay);
    ASSERT_FALSE(replay.has_value());
    EXPECT_EQ(replay.error(), "number out of range");
    EXPECT_FALSE(to_json_value(receipt.replay.capture_clock).has_value());
}

TEST(StoredCaptureClock, CopiesTheAnchorUnchanged)
{
    // An all-ones qpc_ns checks that none of the 128 bits is dropped by the copy.
    CaptureClockAnchor anchor { 17, ~u128(0), "utc_epoch_ms+qpc+wgc_system_relative_time", "time_alignment.v2" };
    auto stored = stored_capture_clock(anchor);
    EXPECT_EQ(stored.utc_epoch_ms, 17);
    EXPECT_TRUE(stored.qpc_ns == ~u128(0));
    EXPECT_EQ(stored.clock_source, anchor.clock_source);
    EXPECT_EQ(stored.timebase_version, "time_alignment.v2");
}
