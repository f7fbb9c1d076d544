#pragma once
// The error value of the export road, from the export queue to the finished clip, and the fixed table
// that turns its kind into a capture-control code.
#include "replay/replay_buffer.hpp"

#include <string>

namespace mz::window_capture {

// The order is fixed; to_string gives the variant's name (log lines print kind=<name>).
enum class ReplayExportErrorKind {
    InvalidWindow,
    WindowTooLong,
    MissingKeyframeCoverage,
    IncompleteCoverage,
    CoverageGap,
    MissingCodecConfiguration,
    UnsupportedCodecProfile,
    UnsupportedBitstreamFormat,
    UnsupportedPacketTiming,
    InvalidSnapshot,
    TimelineOverflow,
    IoFailure,
    FinalizationFailure,
    CaptureUnavailable,
    ExportBusy,
};
inline constexpr int replay_export_error_kind_count = 15;
const char* to_string(ReplayExportErrorKind kind);

// The message is for logs only; the kind decides the control code.
struct ReplayExportError {
    std::string message;
    ReplayExportErrorKind kind = ReplayExportErrorKind::IoFailure;
    bool operator==(const ReplayExportError&) const = default;
};

// The capture-control code of a kind: capture_window_invalid, capture_coverage_gap,
// capture_video_invalid, capture_export_failed, capture_unavailable or capture_export_busy.
const char* export_error_code(ReplayExportErrorKind kind);

// A snapshot refusal as an export error: "replay snapshot failed: <variant>" with the mapped kind.
ReplayExportError replay_export_error_from_snapshot(ReplayBufferError error);

} // namespace mz::window_capture
