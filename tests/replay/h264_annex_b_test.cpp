/*
 * Tests the splitter that turns an Annex B access unit into byte ranges of its NAL units, and the
 * builder of the AVC configuration record from a sequence header. Small helpers build the byte
 * vectors by hand, so every expected offset can be counted straight from the input. Split results
 * are half-open [begin, end) offsets of each unit's bytes after its start code, with any zeros
 * before the next start code left out. Failures are checked by both message and error kind.
 */
#include "replay/h264_annex_b.hpp"

#include <gtest/gtest.h>

namespace {

using namespace mz::window_capture;
using Bytes = std::vector<std::byte>;

// Narrows each value to one byte, so the literals must stay within 0..255.
Bytes hex(std::initializer_list<unsigned> values)
{
    Bytes out;
    for (unsigned v : values)
        out.push_back(std::byte(v));
    return out;
}

void append(Bytes& out, const Bytes& more)
{
    out.insert(out.end(), more.begin(), more.end());
}

// A NAL unit of `size` bytes: header byte, then filler that holds no start code.
Bytes unit(unsigned header, std::size_t size, unsigned filler = 0xAB)
{
    Bytes out(size, std::byte(filler));
    out[0] = std::byte(header);
    return out;
}

// Puts a four-byte start code before each unit, which is the framing the AVC configuration tests
// feed in.
Bytes annex_b(std::initializer_list<Bytes> units)
{
    Bytes out;
    for (const auto& u : units) {
        append(out, hex({ 0, 0, 0, 1 }));
        append(out, u);
    }
    return out;
}

TEST(AnnexBSplitter, FindsUnitsBehindBothStartCodesWithoutTrailingZeros)
{
    struct Case {
        const char* name;
        Bytes input;
        std::vector<NalRange> expected;
    };
    // In the mixed case the first unit ends at 6 because the zeros at 6..8 open the next four-byte
    // code. The last unit, 0x65 0xCC, sits at 15..17, and the two zeros after it are dropped. In
    // "ones inside a unit" each 0, 1 pair has only one zero, so the first unit runs from 3 to 8.
    const Case cases[] = {
        { "extra leading zero", hex({ 0, 0, 0, 0, 1, 0x65, 0xAA }), { { 5, 7 } } },
        { "mixed start codes and trailing zeros", hex({ 0, 0, 0, 1, 0x67, 0xAA, 0, 0, 0, 1, 0x68, 0xBB, 0, 0, 1, 0x65, 0xCC, 0, 0 }),
            { { 4, 6 }, { 10, 12 }, { 15, 17 } } },
        { "three-byte only", hex({ 0, 0, 1, 0x09, 0xF0 }), { { 3, 5 } } },
        { "zeros between units", hex({ 0, 0, 1, 0x09, 0xF0, 0, 0, 0, 0, 0, 1, 0x65 }), { { 3, 5 }, { 11, 12 } } },
        { "ones inside a unit", hex({ 0, 0, 1, 0x65, 1, 0, 1, 0x22, 0, 0, 1, 0x41 }), { { 3, 8 }, { 11, 12 } } },
    };
    for (const auto& c : cases) {
        auto result = split_annex_b_nal_units(c.input);
        ASSERT_TRUE(result) << c.name << ": " << result.error().message;
        EXPECT_EQ(*result, c.expected) << c.name;
    }
}

TEST(AnnexBSplitter, RefusesMalformedAccessUnits)
{
    struct Case {
        Bytes input;
        const char* message;
    };
    // A buffer with no start code at all is "not Annex B", while a start code after other bytes is
    // refused for those bytes. The empty-unit cases are a start code at the very end and a start
    // code followed at once by another. In the sixth case the zero after 0,0,1 becomes part of a
    // four-byte code.
    const Case cases[] = {
        { {}, "H.264 access unit is not Annex B" },
        { hex({ 0x65, 0x88, 0, 0 }), "H.264 access unit is not Annex B" },
        { hex({ 0x0A, 0, 0, 1, 0x65 }), "Annex B access unit contains bytes before its first start code" },
        { hex({ 0, 0, 1 }), "Annex B access unit contains an empty NAL unit" },
        { hex({ 0, 0, 0, 1, 0, 0, 1, 0x65 }), "Annex B access unit contains an empty NAL unit" },
        { hex({ 0, 0, 1, 0, 0, 0, 1, 0x65 }), "Annex B access unit contains an empty NAL unit" },
        { hex({ 0, 0, 1, 0x65, 0, 0, 1 }), "Annex B access unit contains an empty NAL unit" },
    };
    for (const auto& c : cases) {
        auto result = split_annex_b_nal_units(c.input);
        ASSERT_FALSE(result) << c.message;
        EXPECT_EQ(result.error().message, c.message);
        // Every malformed shape reports the same kind, so only the message tells them apart.
        EXPECT_EQ(result.error().kind, ReplayExportErrorKind::UnsupportedBitstreamFormat);
    }
}

TEST(AnnexBSplitter, FindsAStartCodeRightAfterAByteThatEndsTheFastSkip)
{
    // Start codes at every alignment relative to the three-byte stride.
    for (std::size_t pad = 1; pad < 8; ++pad) {
        // With pad 1 the second start code sits at 5..7 and its unit 0x41 0x99 at 8..10, which is
        // {7 + pad, 9 + pad}.
        Bytes input = hex({ 0, 0, 1, 0x65 });
        append(input, Bytes(pad, std::byte(0x77)));
        append(input, hex({ 0, 0, 1, 0x41, 0x99 }));
        auto result = split_annex_b_nal_units(input);
        ASSERT_TRUE(result);
        ASSERT_EQ(result->size(), 2u) << pad;
        EXPECT_EQ((*result)[1], (NalRange { 7 + pad, 9 + pad })) << pad;
    }
}

TEST(AnnexBSplitter, FindsStartCodesAndSkipsEscapedZerosAtEveryOffsetOfALongUnit)
{
    // Long units are scanned many bytes at a time: put each pattern at every offset across such steps.
    struct Case {
        const char* name;
        Bytes middle; // placed at the offset inside the first unit
        bool splits; // a start code: the first unit ends before it
        // Bytes in the start code at the split, 3 or 4, and zero when the pattern does not split.
        std::size_t code_length;
        // Zeros between the first unit's end and the start code, which stay out of both ranges.
        std::size_t trailing_zeros;
    };
    const Case cases[] = {
        { "three-byte start code", hex({ 0, 0, 1, 0x41 }), true, 3, 0 },
        { "four-byte start code", hex({ 0, 0, 0, 1, 0x41 }), true, 4, 0 },
        { "trailing zeros before a start code", hex({ 0, 0, 0, 0, 0, 1, 0x41 }), true, 4, 2 },
        { "escaped zeros", hex({ 0, 0, 3, 0, 0, 3, 1 }), false, 0, 0 },
        { "lone zeros and ones", hex({ 0, 1, 0, 2, 1, 0 }), false, 0, 0 },
    };
    for (const auto& c : cases) {
        for (std::size_t offset = 1; offset < 140; ++offset) {
            // The tail shrinks as the offset grows, so each input is 153 bytes plus the pattern,
            // and only the pattern's position changes.
            const std::size_t tail = 150 - offset;
            Bytes input = hex({ 0, 0, 1 });
            append(input, unit(0x65, offset, 0x9C));
            append(input, c.middle);
            append(input, Bytes(tail, std::byte(0x3E)));
            auto result = split_annex_b_nal_units(input);
            ASSERT_TRUE(result) << c.name << " at " << offset;
            const std::size_t end = input.size();
            std::vector<NalRange> expected;
            // With the trailing-zero pattern at offset 10, the first unit is {3, 13}, and two
            // zeros plus 0,0,0,1 put the second at {19, end}. Escaped zeros and lone zeros must
            // not split, so one range spans the whole input.
            if (c.splits)
                expected = { { 3, 3 + offset }, { 3 + offset + c.trailing_zeros + c.code_length, end } };
            else
                expected = { { 3, end } };
            EXPECT_EQ(*result, expected) << c.name << " at " << offset;
        }
    }
}

// SPS and PPS units without start codes, reused by the configuration tests.
const Bytes sps = hex({ 0x67, 0x42, 0xC0, 0x1F, 0xDA, 0x01 });
const Bytes pps = hex({ 0x68, 0xCE, 0x3C, 0x80 });

TEST(AvcConfig, BuildsTheRecordFromOneSpsAndPpsIgnoringOtherUnits)
{
    // The first and last units are neither SPS nor PPS, and the record must leave them out.
    auto record = avc_config_from_sequence_header(annex_b({ hex({ 0x09, 0xF0 }), sps, pps, hex({ 0x06, 0x05, 0x01 }) }));
    ASSERT_TRUE(record) << record.error().message;
    // The record head as the test expects it: 0x01, the SPS's bytes 1..3, 0xFF, then 0xE1 before
    // the SPS's 16-bit length. A PPS count byte and the PPS's 16-bit length follow.
    Bytes expected = hex({ 0x01, 0x42, 0xC0, 0x1F, 0xFF, 0xE1, 0x00, 0x06 });
    append(expected, sps);
    append(expected, hex({ 0x01, 0x00, 0x04 }));
    append(expected, pps);
    EXPECT_EQ(*record, expected);
    // 6 fixed bytes, a 2-byte SPS length, the SPS, 1 PPS count byte, a 2-byte PPS length and the
    // PPS: 6 + 2 + 6 + 1 + 2 + 4 = 21.
    EXPECT_EQ(record->size(), 6 + 2 + sps.size() + 1 + 2 + pps.size());
}

TEST(AvcConfig, RefusesMissingUnusableOrNonBaselineHeaders)
{
    using K = ReplayExportErrorKind;
    // Repeats one unit n times, each behind a four-byte start code.
    auto many = [](const Bytes& u, std::size_t n) {
        Bytes out;
        for (std::size_t i = 0; i < n; ++i) {
            append(out, hex({ 0, 0, 0, 1 }));
            append(out, u);
        }
        return out;
    };
    auto joined = [](Bytes a, const Bytes& b) {
        append(a, b);
        return a;
    };
    struct Case {
        const char* name;
        Bytes header;
        const char* message;
        K kind;
    };
    // A PPS alone fails for the missing SPS, while an SPS alone, a three-byte SPS and 32 SPS are
    // all reported as not usable. 256 PPS, and units of 65,536 bytes, overrun the record's count
    // and 16-bit length fields and come back as TimelineOverflow.
    const Case cases[] = {
        { "empty", {}, "hardware H.264 sequence header is unavailable", K::MissingCodecConfiguration },
        { "not annex b", hex({ 0x67, 0x42 }), "H.264 access unit is not Annex B", K::UnsupportedBitstreamFormat },
        { "pps only", annex_b({ pps }), "hardware H.264 sequence header does not contain SPS", K::MissingCodecConfiguration },
        { "sps only", annex_b({ sps }), "hardware H.264 sequence header does not contain usable SPS/PPS", K::MissingCodecConfiguration },
        { "three-byte sps", annex_b({ hex({ 0x67, 0x42, 0xC0 }), pps }),
            "hardware H.264 sequence header does not contain usable SPS/PPS", K::MissingCodecConfiguration },
        { "32 sps", joined(many(sps, 32), annex_b({ pps })), "hardware H.264 sequence header does not contain usable SPS/PPS",
            K::MissingCodecConfiguration },
        { "main", annex_b({ hex({ 0x67, 77, 0x40, 0x1F }), pps }),
            "replay MP4 v1 requires the configured no-B H.264 Baseline profile", K::UnsupportedCodecProfile },
        { "high", annex_b({ hex({ 0x67, 100, 0x00, 0x1F }), pps }),
            "replay MP4 v1 requires the configured no-B H.264 Baseline profile", K::UnsupportedCodecProfile },
        { "256 pps", joined(annex_b({ sps }), many(pps, 256)), "too many H.264 PPS entries", K::TimelineOverflow },
        { "huge sps", annex_b({ joined(sps, unit(0xAB, 65'536 - sps.size())), pps }),
            "H.264 SPS exceeds the AVC configuration limit", K::TimelineOverflow },
        { "huge pps", annex_b({ sps, unit(0x68, 65'536) }), "H.264 PPS exceeds the AVC configuration limit", K::TimelineOverflow },
    };
    for (const auto& c : cases) {
        auto result = avc_config_from_sequence_header(c.header);
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error().message, c.message) << c.name;
        EXPECT_EQ(result.error().kind, c.kind) << c.name;
    }
}

TEST(AvcConfig, AcceptsTheLargestCountsAndSizes)
{
    Bytes header;
    // 31 SPS and 255 PPS are the largest counts accepted, one below the refused 32 and 256.
    for (int i = 0; i < 31; ++i)
        append(header, annex_b({ sps }));
    for (int i = 0; i < 255; ++i)
        append(header, annex_b({ pps }));
    auto record = avc_config_from_sequence_header(header);
    ASSERT_TRUE(record) << record.error().message;
    // Byte 5 is 0xE1 for one SPS and 0xFF for 31, so the count sits in its low five bits.
    EXPECT_EQ((*record)[5], std::byte(0xFF));
    // The PPS count byte follows 31 entries of 2 + 6 bytes each, so it lands at 6 + 248 = 254.
    EXPECT_EQ((*record)[6 + 31 * (2 + sps.size())], std::byte(255));

    Bytes big_sps = sps;
    // 6 + 65,529 filler bytes make a 65,535-byte SPS, the largest a 16-bit length holds.
    append(big_sps, unit(0xAB, 65'535 - sps.size()));
    auto big = avc_config_from_sequence_header(annex_b({ big_sps, unit(0x68, 65'535) }));
    ASSERT_TRUE(big) << big.error().message;
    // Bytes 6 and 7 hold the first SPS's length, 0xFFFF here.
    EXPECT_EQ((*big)[6], std::byte(0xFF));
    EXPECT_EQ((*big)[7], std::byte(0xFF));
}

} // namespace
