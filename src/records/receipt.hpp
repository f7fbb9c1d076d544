#pragma once
// The export receipt "capture_receipt.v1" and the records inside it.
//
// File form (to_compact_json / write_json): compact, members in declaration order; the receipt file is
// ReceiptRecord in this form. Value form (to_json_value): a JsonValue whose keys come out sorted; the
// exportReplayResult answer carries StoredReplayReceipt and FileFingerprint that way. ReceiptRecord has
// no value form. Reading a receipt back: records/receipt_reader.hpp.
#include "records/clock_anchor.hpp"
#include "records/json.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace mz::records {

inline constexpr const char* kReceiptVersion = "capture_receipt.v1";

struct FileFingerprint {
    std::uint64_t size = 0; // "size": file length in bytes
    std::string digest; // "digest": SHA-256, 64 lower-case hex characters

    friend bool operator==(const FileFingerprint&, const FileFingerprint&) = default;
};

// One capture-geometry change: a ResizeEvent without its `followed` flag, atUtcMs as canonicalMs.
struct GeometryEvent {
    std::int64_t canonical_ms = 0;
    std::uint32_t src_width = 0;
    std::uint32_t src_height = 0;
    std::int64_t dst_x = 0;
    std::int64_t dst_y = 0;
    std::uint32_t dst_width = 0;
    std::uint32_t dst_height = 0;
    double scale = 1.0; // written as null when not finite (and then does not read back)

    friend bool operator==(const GeometryEvent&, const GeometryEvent&) = default;
};

// The capture clock anchor as a receipt stores it.
struct StoredCaptureClock {
    std::int64_t utc_epoch_ms = 0;
    u128 qpc_ns = 0;
    std::string clock_source; // e.g. "utc_epoch_ms+qpc+wgc_system_relative_time"
    std::string timebase_version; // "time_alignment.v2"

    friend bool operator==(const StoredCaptureClock&, const StoredCaptureClock&) = default;
};

// Copies an anchor: utcEpochMs and both texts copied, qpcNs = monotonicElapsedNs unchanged.
StoredCaptureClock stored_capture_clock(const CaptureClockAnchor& anchor);

// Facts of the exported window; times are 100-ns units on the capture clock.
struct StoredReplayReceipt {
    std::int64_t requested_start_100ns = 0;
    std::int64_t requested_end_100ns = 0;
    std::int64_t decode_start_100ns = 0;
    std::int64_t visible_duration_100ns = 0;
    std::int64_t decode_preroll_100ns = 0;
    std::uint64_t packet_count = 0;
    std::uint64_t encoded_bytes = 0;
    std::uint64_t reencoded_frames = 0; // always 0: clips copy the encoded samples
    StoredCaptureClock capture_clock;
    std::vector<GeometryEvent> geometry_events; // oldest first, at most 16

    friend bool operator==(const StoredReplayReceipt&, const StoredReplayReceipt&) = default;
};

struct ReceiptRecord {
    std::string version = kReceiptVersion;
    std::string request_digest; // 64 lower-case hex
    std::string request_id;
    std::uint64_t run_id = 0;
    std::string capture_session_id;
    std::int64_t start_epoch_ms = 0;
    std::int64_t end_epoch_ms = 0;
    StoredReplayReceipt replay;
    FileFingerprint file;

    friend bool operator==(const ReceiptRecord&, const ReceiptRecord&) = default;
};

// File forms (declaration order). to_compact_json(receipt) gives the receipt file's bytes.
void write_json(JsonWriter& writer, const FileFingerprint& record);
void write_json(JsonWriter& writer, const GeometryEvent& record);
void write_json(JsonWriter& writer, const StoredCaptureClock& record);
void write_json(JsonWriter& writer, const StoredReplayReceipt& record);
void write_json(JsonWriter& writer, const ReceiptRecord& record);

// Value forms (sorted keys). qpcNs is carried as an unsigned 64-bit number: a value of 2^64 or more
// fails with "number out of range".
JsonValue to_json_value(const FileFingerprint& record);
JsonValue to_json_value(const GeometryEvent& record);
std::expected<JsonValue, std::string> to_json_value(const StoredCaptureClock& record);
std::expected<JsonValue, std::string> to_json_value(const StoredReplayReceipt& record);

} // namespace mz::records
