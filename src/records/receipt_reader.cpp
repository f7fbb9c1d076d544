/*
 * Parses the receipt file back into a ReceiptRecord. Each record type has a static table of
 * StrictField entries, and each entry pairs a key with a lambda that reads the value through
 * StrictJsonReader and stores it into one member. read_strict_record drives a table for a nested
 * object, and read_strict_document drives the top-level table for a whole byte buffer. Nesting
 * works by calling the inner reader from the outer field's lambda, and a failure is passed up
 * through store. Each table lists its keys in the order the matching write_json emits them.
 */
#include "records/receipt_reader.hpp"

#include "records/strict_record.hpp"

namespace mz::records {

namespace {

using R = StrictJsonReader;

ReadResult<GeometryEvent> read_geometry_event(R& r)
{
    // The widths match the members: a value beyond 32 bits in srcWidth or dstWidth fails rather
    // than being truncated. scale is read as a double.
    static constexpr std::array<StrictField<GeometryEvent>, 8> kFields { {
        { "canonicalMs", [](R& r, GeometryEvent& e) { return store(r.read_int64(), e.canonical_ms); } },
        { "srcWidth", [](R& r, GeometryEvent& e) { return store(r.read_uint32(), e.src_width); } },
        { "srcHeight", [](R& r, GeometryEvent& e) { return store(r.read_uint32(), e.src_height); } },
        { "dstX", [](R& r, GeometryEvent& e) { return store(r.read_int64(), e.dst_x); } },
        { "dstY", [](R& r, GeometryEvent& e) { return store(r.read_int64(), e.dst_y); } },
        { "dstWidth", [](R& r, GeometryEvent& e) { return store(r.read_uint32(), e.dst_width); } },
        { "dstHeight", [](R& r, GeometryEvent& e) { return store(r.read_uint32(), e.dst_height); } },
        { "scale", [](R& r, GeometryEvent& e) { return store(r.read_double(), e.scale); } },
    } };
    return read_strict_record(r, "GeometryEvent", kFields);
}

ReadResult<StoredCaptureClock> read_capture_clock(R& r)
{
    // qpcNs is read as a 128-bit integer, so a value written by member_uint128 above 2^64-1 reads
    // back intact.
    static constexpr std::array<StrictField<StoredCaptureClock>, 4> kFields { {
        { "utcEpochMs", [](R& r, StoredCaptureClock& c) { return store(r.read_int64(), c.utc_epoch_ms); } },
        { "qpcNs", [](R& r, StoredCaptureClock& c) { return store(r.read_uint128(), c.qpc_ns); } },
        { "clockSource", [](R& r, StoredCaptureClock& c) { return store(r.read_string(), c.clock_source); } },
        { "timebaseVersion", [](R& r, StoredCaptureClock& c) { return store(r.read_string(), c.timebase_version); } },
    } };
    return read_strict_record(r, "StoredCaptureClock", kFields);
}

ReadResult<StoredReplayReceipt> read_replay(R& r)
{
    using S = StoredReplayReceipt;
    // geometryEvents is the only entry carrying the trailing true flag, and it sits last, after
    // the nine required values. captureClock recurses into read_capture_clock. geometryEvents
    // reads each element with read_geometry_event.
    static constexpr std::array<StrictField<S>, 10> kFields { {
        { "requestedStart100ns", [](R& r, S& s) { return store(r.read_int64(), s.requested_start_100ns); } },
        { "requestedEnd100ns", [](R& r, S& s) { return store(r.read_int64(), s.requested_end_100ns); } },
        { "decodeStart100ns", [](R& r, S& s) { return store(r.read_int64(), s.decode_start_100ns); } },
        { "visibleDuration100ns", [](R& r, S& s) { return store(r.read_int64(), s.visible_duration_100ns); } },
        { "decodePreroll100ns", [](R& r, S& s) { return store(r.read_int64(), s.decode_preroll_100ns); } },
        { "packetCount", [](R& r, S& s) { return store(r.read_uint64(), s.packet_count); } },
        { "encodedBytes", [](R& r, S& s) { return store(r.read_uint64(), s.encoded_bytes); } },
        { "reencodedFrames", [](R& r, S& s) { return store(r.read_uint64(), s.reencoded_frames); } },
        { "captureClock", [](R& r, S& s) { return store(read_capture_clock(r), s.capture_clock); } },
        { "geometryEvents", [](R& r, S& s) { return read_strict_array(r, s.geometry_events, read_geometry_event); }, true },
    } };
    return read_strict_record(r, "StoredReplayReceipt", kFields);
}

ReadResult<FileFingerprint> read_fingerprint(R& r)
{
    // The digest is read as any string. The reader enforces no length or hex form here.
    static constexpr std::array<StrictField<FileFingerprint>, 2> kFields { {
        { "size", [](R& r, FileFingerprint& f) { return store(r.read_uint64(), f.size); } },
        { "digest", [](R& r, FileFingerprint& f) { return store(r.read_string(), f.digest); } },
    } };
    return read_strict_record(r, "FileFingerprint", kFields);
}

} // namespace

// This is the single public entry. Its table mirrors write_json(ReceiptRecord)'s order, and
// version is stored as whatever string the file holds.
std::expected<ReceiptRecord, std::string> parse_receipt_record(std::string_view bytes)
{
    using Rec = ReceiptRecord;
    static constexpr std::array<StrictField<Rec>, 9> kFields { {
        { "version", [](R& r, Rec& c) { return store(r.read_string(), c.version); } },
        { "requestDigest", [](R& r, Rec& c) { return store(r.read_string(), c.request_digest); } },
        { "requestId", [](R& r, Rec& c) { return store(r.read_string(), c.request_id); } },
        { "runId", [](R& r, Rec& c) { return store(r.read_uint64(), c.run_id); } },
        { "captureSessionId", [](R& r, Rec& c) { return store(r.read_string(), c.capture_session_id); } },
        { "startEpochMs", [](R& r, Rec& c) { return store(r.read_int64(), c.start_epoch_ms); } },
        { "endEpochMs", [](R& r, Rec& c) { return store(r.read_int64(), c.end_epoch_ms); } },
        { "replay", [](R& r, Rec& c) { return store(read_replay(r), c.replay); } },
        { "file", [](R& r, Rec& c) { return store(read_fingerprint(r), c.file); } },
    } };
    // Unlike the nested readers, this call starts from raw bytes, so whole-document rules apply
    // here.
    return read_strict_document(bytes, "ReceiptRecord", kFields);
}

} // namespace mz::records
