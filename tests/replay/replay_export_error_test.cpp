/*
 * Checks that each ReplayExportErrorKind, taken by its numeric value, has the expected name and
 * control code. Also checks that each ReplayBufferError turns into an export error whose message
 * keeps the refusal's name and whose kind matches a fixed table.
 */
#include "replay/replay_export_error.hpp"

#include <gtest/gtest.h>

namespace {

using namespace mz::window_capture;
using K = ReplayExportErrorKind;

TEST(ReplayExportError, EveryKindHasItsNameAndControlCode)
{
    // Rows follow the enum's numeric order, so reordering the kinds means reordering the rows; the
    // array is sized by replay_export_error_kind_count, so an extra row does not compile.
    const std::pair<const char*, const char*> table[replay_export_error_kind_count] = {
        { "InvalidWindow", "capture_window_invalid" },
        { "WindowTooLong", "capture_window_invalid" },
        { "MissingKeyframeCoverage", "capture_coverage_gap" },
        { "IncompleteCoverage", "capture_coverage_gap" },
        { "CoverageGap", "capture_coverage_gap" },
        { "MissingCodecConfiguration", "capture_video_invalid" },
        { "UnsupportedCodecProfile", "capture_video_invalid" },
        { "UnsupportedBitstreamFormat", "capture_video_invalid" },
        { "UnsupportedPacketTiming", "capture_video_invalid" },
        { "InvalidSnapshot", "capture_video_invalid" },
        { "TimelineOverflow", "capture_video_invalid" },
        { "IoFailure", "capture_export_failed" },
        { "FinalizationFailure", "capture_export_failed" },
        { "CaptureUnavailable", "capture_unavailable" },
        { "ExportBusy", "capture_export_busy" },
    };
    // K(i) relies on the kinds being numbered 0 .. count - 1 without holes.
    for (int i = 0; i < replay_export_error_kind_count; ++i) {
        EXPECT_STREQ(to_string(K(i)), table[i].first);
        EXPECT_STREQ(export_error_code(K(i)), table[i].second) << table[i].first;
    }
}

TEST(ReplayExportError, SnapshotRefusalsKeepTheirNameAndMapToAKind)
{
    using B = ReplayBufferError;
    const std::pair<B, K> table[] = {
        { B::InvalidLimits, K::InvalidSnapshot },
        { B::InvalidPacket, K::InvalidSnapshot },
        { B::TimestampRegression, K::UnsupportedPacketTiming },
        { B::ByteOverflow, K::TimelineOverflow },
        { B::InvalidWindow, K::InvalidWindow },
        { B::WindowTooLong, K::WindowTooLong },
        { B::MissingKeyframeCoverage, K::MissingKeyframeCoverage },
        { B::IncompleteCoverage, K::IncompleteCoverage },
        { B::CoverageGap, K::CoverageGap },
    };
    for (auto [refusal, kind] : table) {
        auto error = replay_export_error_from_snapshot(refusal);
        // The message is the fixed prefix followed by the refusal's own name.
        EXPECT_EQ(error.message, std::string("replay snapshot failed: ") + to_string(refusal));
        EXPECT_EQ(error.kind, kind) << to_string(refusal);
    }
    // The two mappings chain: ByteOverflow becomes TimelineOverflow, which reports
    // capture_video_invalid.
    EXPECT_STREQ(export_error_code(replay_export_error_from_snapshot(B::ByteOverflow).kind), "capture_video_invalid");
}

} // namespace
