/*
 * Names each ReplayExportErrorKind, folds the kinds into coarser error codes, and turns a replay
 * buffer refusal into an export error whose message carries the buffer error's name.
 */
#include "replay/replay_export_error.hpp"

namespace mz::window_capture {

const char* to_string(ReplayExportErrorKind kind)
{
    using K = ReplayExportErrorKind;
    switch (kind) {
    case K::InvalidWindow: return "InvalidWindow";
    case K::WindowTooLong: return "WindowTooLong";
    case K::MissingKeyframeCoverage: return "MissingKeyframeCoverage";
    case K::IncompleteCoverage: return "IncompleteCoverage";
    case K::CoverageGap: return "CoverageGap";
    case K::MissingCodecConfiguration: return "MissingCodecConfiguration";
    case K::UnsupportedCodecProfile: return "UnsupportedCodecProfile";
    case K::UnsupportedBitstreamFormat: return "UnsupportedBitstreamFormat";
    case K::UnsupportedPacketTiming: return "UnsupportedPacketTiming";
    case K::InvalidSnapshot: return "InvalidSnapshot";
    case K::TimelineOverflow: return "TimelineOverflow";
    case K::IoFailure: return "IoFailure";
    case K::FinalizationFailure: return "FinalizationFailure";
    case K::CaptureUnavailable: return "CaptureUnavailable";
    case K::ExportBusy: return "ExportBusy";
    }
    // Fallback for a value outside the enumerators.
    return "IoFailure";
}

const char* export_error_code(ReplayExportErrorKind kind)
{
    using K = ReplayExportErrorKind;
    // Several kinds share one code: the window kinds give capture_window_invalid, the coverage
    // kinds capture_coverage_gap, and the bitstream and timing kinds capture_video_invalid.
    switch (kind) {
    case K::InvalidWindow:
    case K::WindowTooLong: return "capture_window_invalid";
    case K::MissingKeyframeCoverage:
    case K::IncompleteCoverage:
    case K::CoverageGap: return "capture_coverage_gap";
    case K::MissingCodecConfiguration:
    case K::UnsupportedCodecProfile:
    case K::UnsupportedBitstreamFormat:
    case K::UnsupportedPacketTiming:
    case K::InvalidSnapshot:
    case K::TimelineOverflow: return "capture_video_invalid";
    case K::IoFailure:
    case K::FinalizationFailure: return "capture_export_failed";
    case K::CaptureUnavailable: return "capture_unavailable";
    case K::ExportBusy: return "capture_export_busy";
    }
    // Out-of-range values fall back to the generic failure code.
    return "capture_export_failed";
}

ReplayExportError replay_export_error_from_snapshot(ReplayBufferError error)
{
    using B = ReplayBufferError;
    using K = ReplayExportErrorKind;
    // The initial value also covers an out-of-range buffer error.
    K kind = K::InvalidSnapshot;
    switch (error) {
    case B::InvalidLimits:
    case B::InvalidPacket: kind = K::InvalidSnapshot; break;
    // A buffer timestamp regression is reported as a packet timing problem, and a byte overflow as
    // a timeline overflow.
    case B::TimestampRegression: kind = K::UnsupportedPacketTiming; break;
    case B::ByteOverflow: kind = K::TimelineOverflow; break;
    case B::InvalidWindow: kind = K::InvalidWindow; break;
    case B::WindowTooLong: kind = K::WindowTooLong; break;
    case B::MissingKeyframeCoverage: kind = K::MissingKeyframeCoverage; break;
    case B::IncompleteCoverage: kind = K::IncompleteCoverage; break;
    case B::CoverageGap: kind = K::CoverageGap; break;
    }
    // Example: CoverageGap yields the message "replay snapshot failed: CoverageGap" with kind
    // CoverageGap, which export_error_code maps to capture_coverage_gap.
    return { std::string("replay snapshot failed: ") + to_string(error), kind };
}

} // namespace mz::window_capture
