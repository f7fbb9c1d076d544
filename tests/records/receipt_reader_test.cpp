/*
 * Tests parse_receipt_record against the byte form pinned in sample_records.hpp. Written receipts
 * must read back equal. A set of accepted alternate spellings must read to the same record, and a
 * long list of malformed or out-of-range texts must be refused. Most inputs come from edited,
 * which swaps one fragment of kSampleReceiptBytes, so each case differs from a known-good text in
 * one place. The last test matches pieces of the error wording, so changing the reader's messages
 * can break it.
 */
#include "records/receipt_reader.hpp"

#include "sample_records.hpp"

#include <gtest/gtest.h>

using namespace mz::records;
using mz::records::testing::kSampleReceiptBytes;
using mz::records::testing::sample_receipt;

namespace {

// The sample bytes with one piece replaced (the piece must be there).
std::string edited(std::string_view from, std::string_view to)
{
    // Only the first occurrence is replaced. A fragment that is absent fails the current test
    // through EXPECT_NE but still returns the unedited sample, so the calling test keeps running.
    std::string text = kSampleReceiptBytes;
    auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos)
        text.replace(at, from.size(), to);
    return text;
}

// The file member exactly as the writer spells it. Cases swap it for array forms, null or true,
// and the "file first" case moves it to the front of the object.
constexpr std::string_view kFile = "\"file\":{\"size\":123456789,"
                                   "\"digest\":\"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\"}";
// Starts with the comma before the key, so erasing from here removes the whole member without
// leaving a stray separator.
constexpr std::string_view kGeometry = ",\"geometryEvents\":[{\"canonicalMs\":1765699995000";

} // namespace

TEST(ReceiptReader, WrittenReceiptsReadBackEqual)
{
    auto receipt = sample_receipt();
    auto read = parse_receipt_record(to_compact_json(receipt));
    ASSERT_TRUE(read.has_value()) << read.error();
    // The sample's qpcNs is 2^64 + 7, so equality only holds if the reader keeps all 128 bits.
    EXPECT_EQ(*read, receipt); // qpcNs is above 2^64 here

    // Clearing the events also covers an empty geometryEvents array on the read side.
    receipt.replay.geometry_events.clear();
    // All ones is 2^128 - 1, the largest value the field can hold: 39 decimal digits that must
    // survive the round trip.
    receipt.replay.capture_clock.qpc_ns = ~u128(0);
    read = parse_receipt_record(to_compact_json(receipt));
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(*read, receipt);

    // The pretty form adds spaces and newlines between tokens, and the reader must skip them to
    // give the same record.
    read = parse_receipt_record(to_pretty_json(receipt));
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(*read, receipt);
}

TEST(ReceiptReader, AcceptedVariants)
{
    struct Case {
        const char* name;
        std::string text;
    };
    std::string geometry_events_removed = kSampleReceiptBytes;
    {
        // to points at the array's closing bracket. Erasing to + 1 - from characters drops
        // everything from the comma through that bracket, leaving replay's closing brace followed
        // directly by ",\"file\"".
        auto from = geometry_events_removed.find(kGeometry);
        auto to = geometry_events_removed.find("]},\"file\"");
        geometry_events_removed.erase(from, to + 1 - from);
    }
    // Every case must read back exactly as sample_receipt(). Unknown keys are skipped at each
    // level, even when repeated. file and geometry events may also be positional arrays in field
    // order, and an integer 1 is accepted for the double scale. For "file first", the file member
    // and its preceding comma are cut from the sample, substr(1) drops the opening brace, and the
    // file member plus a comma is put right after a new brace.
    const Case cases[] = {
        { "whitespace around the value", " \t\r\n" + std::string(kSampleReceiptBytes) + "\r\n \t" },
        { "unknown keys at every level, repeated", edited("{\"version\"", "{\"x\":[{\"y\":null}],\"x\":1,\"version\"") },
        { "unknown key in replay", edited("\"packetCount\"", "\"zz\":{\"a\":[true,false]},\"packetCount\"") },
        { "unknown key in captureClock", edited("\"qpcNs\"", "\"Qpcns\":\"x\",\"qpcNs\"") },
        { "unknown key in file", edited("\"digest\"", "\"sha\":-1.5e3,\"digest\"") },
        { "unknown key in a geometry event", edited("\"srcHeight\":720", "\"note\":\"\\u00e9\",\"srcHeight\":720") },
        { "file in array form",
            edited(kFile, "\"file\":[123456789,\"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\"]") },
        { "geometry event in array form",
            edited("{\"canonicalMs\":1765699995000,\"srcWidth\":1920,\"srcHeight\":1080,\"dstX\":0,\"dstY\":0,"
                   "\"dstWidth\":1920,\"dstHeight\":1080,\"scale\":1.0}",
                "[1765699995000,1920,1080,0,0,1920,1080,1]") },
        { "file first", "{" + std::string(kFile) + "," + edited("," + std::string(kFile), "").substr(1) },
    };
    for (const auto& c : cases) {
        auto read = parse_receipt_record(c.text);
        ASSERT_TRUE(read.has_value()) << c.name << ": " << read.error();
        EXPECT_EQ(*read, sample_receipt()) << c.name;
    }

    // With the key absent rather than empty, the reader still succeeds and leaves the list empty.
    auto without_events = parse_receipt_record(geometry_events_removed);
    ASSERT_TRUE(without_events.has_value()) << without_events.error();
    EXPECT_TRUE(without_events->replay.geometry_events.empty());

    // The whole record is given as a nine-element array in field order. replay is also an array:
    // eight integers and then the clock array, with geometryEvents left off. So 7 lands in
    // encodedBytes and the event list comes back empty. file stays an object with its keys
    // reversed.
    auto array_replay = parse_receipt_record("[\"capture_receipt.v1\",\"d\",\"r\",1,\"s\",-1,2,"
                                             "[1,2,3,4,5,6,7,0,[1,0,\"c\",\"t\"]],{\"digest\":\"x\",\"size\":0}]");
    ASSERT_TRUE(array_replay.has_value()) << array_replay.error();
    EXPECT_EQ(array_replay->start_epoch_ms, -1);
    EXPECT_EQ(array_replay->replay.encoded_bytes, 7u);
    EXPECT_TRUE(array_replay->replay.geometry_events.empty());

    auto escaped = parse_receipt_record(edited("\"requestId\":\"req_01-A\"", "\"requestId\":\"\\u0041\\/\\ud83d\\ude00\""));
    ASSERT_TRUE(escaped.has_value()) << escaped.error();
    EXPECT_EQ(escaped->request_id, "A/\xf0\x9f\x98\x80");
}

TEST(ReceiptReader, RefusesEverythingTheFormatDoesNotAllow)
{
    struct Case {
        const char* name;
        std::string text;
    };
    const std::string good = kSampleReceiptBytes;
    // Only has_value is checked here, so any message passes. Notable cases: a duplicate of a known
    // key is refused even with equal values, while duplicate unknown keys were accepted above. Key
    // matching is case-sensitive, so "runID" is skipped and runId ends up missing. The
    // "geometryEvents null" and "an object" cases keep the original array under an unknown key
    // "g", so the text stays well formed and only the member's type is wrong.
    const Case cases[] = {
        { "byte-order mark", "\xef\xbb\xbf" + good },
        { "bytes after the value", good + " x" },
        { "a second value", good + "{}" },
        { "trailing comma in an object", edited("b855\"}}", "b855\",}}") },
        { "empty input", "" },
        { "not an object", "\"receipt\"" },
        { "runId as 1.0", edited("\"runId\":18446744073709551615", "\"runId\":1.0") },
        { "runId as a string", edited("\"runId\":18446744073709551615", "\"runId\":\"1\"") },
        { "runId negative", edited("\"runId\":18446744073709551615", "\"runId\":-1") },
        { "runId with an exponent", edited("\"runId\":18446744073709551615", "\"runId\":1e3") },
        { "runId above u64", edited("\"runId\":18446744073709551615", "\"runId\":18446744073709551616") },
        { "runId twice with equal values", edited("\"runId\":18446744073709551615", "\"runId\":1,\"runId\":1") },
        { "runId in another case", edited("\"runId\"", "\"runID\"") },
        { "startEpochMs below i64", edited("\"startEpochMs\":-1", "\"startEpochMs\":-9223372036854775809") },
        { "startEpochMs as 1.0", edited("\"startEpochMs\":-1", "\"startEpochMs\":1.0") },
        { "version null", edited("\"version\":\"capture_receipt.v1\"", "\"version\":null") },
        { "version a number", edited("\"version\":\"capture_receipt.v1\"", "\"version\":1") },
        { "srcWidth above u32", edited("\"srcWidth\":4294967295", "\"srcWidth\":4294967296") },
        { "dstWidth negative", edited("\"dstWidth\":1280", "\"dstWidth\":-1") },
        { "dstX above i64", edited("\"dstX\":-5", "\"dstX\":9223372036854775808") },
        { "packetCount fraction", edited("\"packetCount\":3", "\"packetCount\":3.5") },
        { "qpcNs negative", edited("\"qpcNs\":18446744073709551623", "\"qpcNs\":-1") },
        { "qpcNs a string", edited("\"qpcNs\":18446744073709551623", "\"qpcNs\":\"123\"") },
        { "qpcNs a fraction", edited("\"qpcNs\":18446744073709551623", "\"qpcNs\":1.5") },
        { "qpcNs leading zero", edited("\"qpcNs\":18446744073709551623", "\"qpcNs\":0123") },
        { "qpcNs null", edited("\"qpcNs\":18446744073709551623", "\"qpcNs\":null") },
        { "qpcNs above u128", edited("\"qpcNs\":18446744073709551623", "\"qpcNs\":340282366920938463463374607431768211456") },
        { "scale null", edited("\"scale\":1.0", "\"scale\":null") },
        { "scale a string", edited("\"scale\":1.0", "\"scale\":\"1\"") },
        { "scale beyond double", edited("\"scale\":1.0", "\"scale\":1e400") },
        { "geometryEvents null",
            edited("\"geometryEvents\":[{\"canonicalMs\":1765699995000", "\"geometryEvents\":null,\"g\":[{\"canonicalMs\":1765699995000") },
        { "geometryEvents an object",
            edited("\"geometryEvents\":[{\"canonicalMs\":1765699995000", "\"geometryEvents\":{},\"g\":[{\"canonicalMs\":1765699995000") },
        { "captureClock missing", edited("\"captureClock\"", "\"otherClock\"") },
        { "file null", edited(kFile, "\"file\":null") },
        { "file array with only the size", edited(kFile, "\"file\":[123456789]") },
        { "file array too long", edited(kFile, "\"file\":[1,\"d\",2]") },
        { "geometry event array too short",
            edited("{\"canonicalMs\":1765699995000,\"srcWidth\":1920,"
                   "\"srcHeight\":1080,\"dstX\":0,\"dstY\":0,\"dstWidth\":1920,"
                   "\"dstHeight\":1080,\"scale\":1.0}",
                "[1765699995000,1920,1080,0,0,1920,1080]") },
        { "unterminated string", edited("\"req_01-A\"", "\"req_01-A") },
        { "raw control byte in a string", edited("req_01-A", "req\x01") },
        { "invalid UTF-8 in a string", edited("req_01-A", "req\xc3\x28") },
        { "lone surrogate escape", edited("req_01-A", "\\ud800") },
        { "unknown escape", edited("req_01-A", "\\x41") },
    };
    // Each case gets a fresh parse; one refused case does not stop the others from being checked.
    for (const auto& c : cases)
        EXPECT_FALSE(parse_receipt_record(c.text).has_value()) << c.name;
}

TEST(ReceiptReader, ShortArraysNameTheRecordAndMissingKeysAreNamed)
{
    auto short_receipt = parse_receipt_record("[\"capture_receipt.v1\"]");
    ASSERT_FALSE(short_receipt.has_value());
    // A too-short positional array names the struct and the element count it expects: nine for
    // ReceiptRecord, two for FileFingerprint.
    EXPECT_NE(short_receipt.error().find("struct ReceiptRecord with 9 elements"), std::string::npos);

    auto short_file = parse_receipt_record(edited(kFile, "\"file\":[123456789]"));
    EXPECT_NE(short_file.error().find("struct FileFingerprint with 2 elements"), std::string::npos);

    // The renamed key is skipped as unknown, so the error names the real field runId in backticks.
    auto missing = parse_receipt_record(edited("\"runId\"", "\"runID\""));
    EXPECT_NE(missing.error().find("missing field `runId`"), std::string::npos);

    auto twice = parse_receipt_record(edited("\"runId\":18446744073709551615", "\"runId\":1,\"runId\":1"));
    EXPECT_NE(twice.error().find("duplicate field `runId`"), std::string::npos);

    // A boolean where the file struct belongs is reported by naming that struct.
    auto wrong_type = parse_receipt_record(edited(kFile, "\"file\":true"));
    EXPECT_NE(wrong_type.error().find("struct FileFingerprint"), std::string::npos);
}
