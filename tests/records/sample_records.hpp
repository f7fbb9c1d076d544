/*
 * Builds the shared ReceiptRecord and the compact bytes the writer must produce for it. The reader
 * tests search these bytes for exact fragments and replace them, so changing a value here also
 * means changing the matching fragments in receipt_reader_test.cpp.
 */
#pragma once
// A receipt with every field distinct, shared by the writer and reader tests, and its exact file bytes.
#include "records/receipt.hpp"

namespace mz::records::testing {

inline ReceiptRecord sample_receipt()
{
    ReceiptRecord r;
    r.request_digest = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
    r.request_id = "req_01-A";
    // The largest u64. The reader tests look for "runId":18446744073709551615 spelled exactly this
    // way.
    r.run_id = 18446744073709551615ull;
    r.capture_session_id = "5e884898da28047151d0e56f8dc6292773603d0d6aabbdd62a11ef721d1542d8";
    // A negative start shows the epoch fields are signed; the reader tests edit "startEpochMs":-1.
    r.start_epoch_ms = -1;
    r.end_epoch_ms = 1'765'700'000'000;
    r.replay.requested_start_100ns = 100;
    r.replay.requested_end_100ns = 200;
    r.replay.decode_start_100ns = 50;
    r.replay.visible_duration_100ns = 100;
    r.replay.decode_preroll_100ns = 50;
    r.replay.packet_count = 3;
    r.replay.encoded_bytes = 4096;
    r.replay.reencoded_frames = 0;
    // 2^64 + 7 is written as 18446744073709551623 in the bytes below, a value that only fits
    // because qpc_ns is 128 bits.
    r.replay.capture_clock = { 1'765'699'990'000, (u128(1) << 64) + 7, "utc_epoch_ms+qpc+wgc_system_relative_time",
        "time_alignment.v2" };
    r.replay.geometry_events = {
        { 1'765'699'995'000, 1920, 1080, 0, 0, 1920, 1080, 1.0 },
        { 1'765'699'996'000, 4294967295u, 720, -5, 60, 1280, 720, 0.6666666666666666 },
    };
    r.file = { 123456789, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855" };
    return r;
}

// Must stay equal to to_compact_json(sample_receipt()); ReceiptFileForm checks this byte for byte.
// Keys follow field order, not sorted order.
inline constexpr const char* kSampleReceiptBytes =
    "{\"version\":\"capture_receipt.v1\","
    "\"requestDigest\":\"9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08\","
    "\"requestId\":\"req_01-A\",\"runId\":18446744073709551615,"
    "\"captureSessionId\":\"5e884898da28047151d0e56f8dc6292773603d0d6aabbdd62a11ef721d1542d8\","
    "\"startEpochMs\":-1,\"endEpochMs\":1765700000000,"
    "\"replay\":{\"requestedStart100ns\":100,\"requestedEnd100ns\":200,\"decodeStart100ns\":50,"
    "\"visibleDuration100ns\":100,\"decodePreroll100ns\":50,\"packetCount\":3,\"encodedBytes\":4096,"
    "\"reencodedFrames\":0,"
    "\"captureClock\":{\"utcEpochMs\":1765699990000,\"qpcNs\":18446744073709551623,"
    "\"clockSource\":\"utc_epoch_ms+qpc+wgc_system_relative_time\",\"timebaseVersion\":\"time_alignment.v2\"},"
    "\"geometryEvents\":["
    "{\"canonicalMs\":1765699995000,\"srcWidth\":1920,\"srcHeight\":1080,\"dstX\":0,\"dstY\":0,"
    "\"dstWidth\":1920,\"dstHeight\":1080,\"scale\":1.0},"
    "{\"canonicalMs\":1765699996000,\"srcWidth\":4294967295,\"srcHeight\":720,\"dstX\":-5,\"dstY\":60,"
    "\"dstWidth\":1280,\"dstHeight\":720,\"scale\":0.6666666666666666}]},"
    "\"file\":{\"size\":123456789,"
    "\"digest\":\"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\"}}";

} // namespace mz::records::testing
