#pragma once
// What travels with one replay export: the input the mux thread is given and the outcome it returns.
#include "records/clock_anchor.hpp"
#include "records/receipt.hpp"
#include "replay/replay_buffer.hpp"
#include "replay/replay_export_error.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace mz::window_capture {

// Built on the capture worker; moved to the mux thread, which releases it when the export ends.
struct ReplayExportInput {
    ReplaySnapshot snapshot;
    SharedBytes sequence_header; // the encoder's SPS/PPS in Annex B form; empty when none was delivered
    records::CaptureClockAnchor clock;
    std::vector<records::GeometryEvent> geometry_events;
    std::uint32_t width = 0; // encode size in pixels
    std::uint32_t height = 0;
};

// The facts of a written clip; everything but tolerated_gaps goes into the receipt.
struct ReplayExportOutcome {
    records::CaptureClockAnchor clock;
    std::int64_t requested_start_100ns = 0;
    std::int64_t requested_end_100ns = 0;
    std::int64_t decode_start_100ns = 0;
    std::int64_t visible_duration_100ns = 0;
    std::int64_t decode_preroll_100ns = 0;
    std::uint64_t packet_count = 0;
    std::uint64_t encoded_bytes = 0;
    std::uint64_t reencoded_frames = 0; // samples are copied, never re-encoded
    std::uint64_t tolerated_gaps = 0;
    std::vector<records::GeometryEvent> geometry_events;
    // Size and SHA-256 of the bytes the writer wrote and synced; absent when it computed none.
    std::optional<records::FileFingerprint> file;
};

// A small file that belongs beside the clip and may become visible only once the clip is durable under
// its name (the clip's receipt). The clip's writer has it written and synced under a temporary name while
// the clip's own sync runs, and moves it into place after the clip's folder sync, so the two syncs
// overlap and a crash never leaves it naming bytes that are not on disk. Each call is made once, in
// order, from one thread at a time.
class ClipCompanion {
public:
    virtual ~ClipCompanion() = default;
    // Writes and syncs it under its temporary name; `outcome` carries the clip's fingerprint. On failure
    // nothing of it is left and the clip is not published.
    virtual std::expected<void, std::string> prepare(const ReplayExportOutcome& outcome) = 0;
    // After prepare() and after the clip is durable under its name: moves it into place and syncs the
    // folder. On failure its temporary file is gone; in_place() says whether it reached its name.
    virtual std::expected<void, std::string> publish() = 0;
    virtual bool in_place() const = 0;
};

} // namespace mz::window_capture
