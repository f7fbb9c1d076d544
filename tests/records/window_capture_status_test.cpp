/*
 * Pins the status JSON from write_window_capture_status: 41 keys in a fixed order, null for each
 * unset optional, [] for empty lists, and standard string escaping. running_status sets nearly
 * every field, so one expected string covers them all. The pretty test proves the indented form
 * holds the same content by stripping its layout, and the last test pins the enum spellings and
 * small records.
 */
#include "records/window_capture_status.hpp"

#include <gtest/gtest.h>

#include <algorithm>

using namespace mz::records;

namespace {

// A default-constructed status. Counters are 0 and optionals null, but supported, the clock names
// and retryMode "wide" already have values.
constexpr const char* kBeforeAnyStart =
    "{\"supported\":true,\"enabled\":false,\"recording\":false,\"queuedFrames\":0,\"metadataDroppedFrames\":0,"
    "\"invalidFrames\":0,\"capturedFrames\":0,\"writerSubmittedFrames\":0,"
    "\"writerFirstSystemRelativeTime100ns\":null,\"writerLastSystemRelativeTime100ns\":null,\"encoderErrors\":0,"
    "\"writerDroppedFrames\":0,\"adapterIdentity\":null,\"encoderPath\":null,\"captureWidth\":null,"
    "\"captureHeight\":null,\"encodeWidth\":null,\"encodeHeight\":null,\"firstPacketPts100ns\":null,"
    "\"lastPacketPts100ns\":null,\"submittedPackets\":0,\"droppedPackets\":0,\"lastEncoderFailure\":null,"
    "\"lastEncoderFailureMessage\":null,\"lastHardwareRejection\":null,\"firstSystemRelativeTime100ns\":null,"
    "\"lastSystemRelativeTime100ns\":null,\"replayKeyframes\":0,\"replayEvictedPackets\":0,"
    "\"replayCoverageGaps\":0,\"replayBytes\":0,\"resizeEvents\":[],"
    "\"clockSource\":\"utc_epoch_ms+qpc+wgc_system_relative_time\",\"timebaseVersion\":\"time_alignment.v2\","
    "\"clockAnchorUtcMs\":null,\"clockAnchorQpcNs\":null,\"lastStartError\":null,\"lastStartErrorAtUtcMs\":null,"
    "\"lastAdapterAttempts\":[],\"gpuDriverSuspect\":false,\"retryMode\":\"wide\"}";

// Values are picked to hit edge cases: a quote inside the adapter name, a newline in the failure
// message, a negative pts, the u64 maximum for replay bytes and a clock anchor above 64 bits.
WindowCaptureStatus running_status()
{
    WindowCaptureStatus s;
    s.enabled = s.recording = true;
    s.invalid_frames = 2;
    s.captured_frames = 600;
    s.encoder_errors = 1;
    s.adapter_identity = "renderD128 \"Intel\"";
    s.encoder_path = EncoderPath::MediaFoundationSoftwareH264;
    s.capture_width = 1920;
    s.capture_height = 1080;
    s.encode_width = 1920;
    s.encode_height = 1080;
    s.first_packet_pts_100ns = 10;
    s.last_packet_pts_100ns = -20;
    s.submitted_packets = 599;
    s.dropped_packets = 1;
    s.last_encoder_failure = EncoderFailureKind::CaptureResizedUnsupported;
    s.last_encoder_failure_message = "resize\nrefused";
    s.last_hardware_rejection = "no VA-API";
    s.first_system_relative_time_100ns = 1;
    s.last_system_relative_time_100ns = 2;
    s.replay_keyframes = 3;
    s.replay_evicted_packets = 4;
    s.replay_coverage_gaps = 5;
    s.replay_bytes = UINT64_MAX;
    s.resize_events = { { 0, 800, 600, 160, 0, 1440, 1080, 1.8, true } };
    s.clock_anchor_utc_ms = 1'765'700'000'000;
    // 2^64 * 10 = 184467440737095516160, which the output must print in full.
    s.clock_anchor_qpc_ns = (u128(1) << 64) * 10;
    s.last_start_error = "boom";
    s.last_start_error_at_utc_ms = 9;
    // The first attempt has no luid, so it is written as null; the second has one, written as a
    // string.
    s.last_adapter_attempts = { { "llvmpipe", std::nullopt, "skip", "software/no-driver" },
        { "renderD128", "0x0000:0x01", "create_device", "ok" } };
    s.gpu_driver_suspect = true;
    s.retry_mode = "strict";
    return s;
}

} // namespace

TEST(WindowCaptureStatus, BeforeAnyStartWritesAll41KeysInOrder)
{
    WindowCaptureStatus status;
    std::string text = write_window_capture_status(status);
    EXPECT_EQ(text, kBeforeAnyStart);
    // Counting ':' counts keys only because no default string value contains a colon.
    EXPECT_EQ(std::count(text.begin(), text.end(), ':'), 41);
    // respond_window_capture_status gives the same text as the writer for this status.
    EXPECT_EQ(respond_window_capture_status(status), text);
}

TEST(WindowCaptureStatus, RunningStatusWithEventsAttemptsAndAWideCounter)
{
    // Same key order as the default status. The quotes in adapterIdentity come out as \" and the
    // newline in the failure message as \n.
    EXPECT_EQ(write_window_capture_status(running_status()),
        "{\"supported\":true,\"enabled\":true,\"recording\":true,\"queuedFrames\":0,\"metadataDroppedFrames\":0,"
        "\"invalidFrames\":2,\"capturedFrames\":600,\"writerSubmittedFrames\":0,"
        "\"writerFirstSystemRelativeTime100ns\":null,\"writerLastSystemRelativeTime100ns\":null,"
        "\"encoderErrors\":1,\"writerDroppedFrames\":0,\"adapterIdentity\":\"renderD128 \\\"Intel\\\"\","
        "\"encoderPath\":\"mediaFoundationSoftwareH264\",\"captureWidth\":1920,\"captureHeight\":1080,"
        "\"encodeWidth\":1920,\"encodeHeight\":1080,\"firstPacketPts100ns\":10,\"lastPacketPts100ns\":-20,"
        "\"submittedPackets\":599,\"droppedPackets\":1,\"lastEncoderFailure\":\"captureResizedUnsupported\","
        "\"lastEncoderFailureMessage\":\"resize\\nrefused\",\"lastHardwareRejection\":\"no VA-API\","
        "\"firstSystemRelativeTime100ns\":1,\"lastSystemRelativeTime100ns\":2,\"replayKeyframes\":3,"
        "\"replayEvictedPackets\":4,\"replayCoverageGaps\":5,\"replayBytes\":18446744073709551615,"
        "\"resizeEvents\":[{\"atUtcMs\":0,\"srcWidth\":800,\"srcHeight\":600,\"dstX\":160,\"dstY\":0,"
        "\"dstWidth\":1440,\"dstHeight\":1080,\"scale\":1.8,\"followed\":true}],"
        "\"clockSource\":\"utc_epoch_ms+qpc+wgc_system_relative_time\",\"timebaseVersion\":\"time_alignment.v2\","
        "\"clockAnchorUtcMs\":1765700000000,\"clockAnchorQpcNs\":184467440737095516160,"
        "\"lastStartError\":\"boom\",\"lastStartErrorAtUtcMs\":9,"
        "\"lastAdapterAttempts\":[{\"adapter\":\"llvmpipe\",\"luid\":null,\"step\":\"skip\","
        "\"message\":\"software/no-driver\"},{\"adapter\":\"renderD128\",\"luid\":\"0x0000:0x01\","
        "\"step\":\"create_device\",\"message\":\"ok\"}],\"gpuDriverSuspect\":true,\"retryMode\":\"strict\"}");
}

TEST(WindowCaptureStatus, PrettyFormHasTheSameKeysOnePerLine)
{
    auto pretty = write_window_capture_status_pretty(running_status());
    // The first 40 characters show a two-space indent and ": " between each key and its value.
    EXPECT_EQ(pretty.substr(0, 40), "{\n  \"supported\": true,\n  \"enabled\": true");
    EXPECT_NE(pretty.find("  \"resizeEvents\": [\n    {\n      \"atUtcMs\": 0,\n"), std::string::npos);
    EXPECT_NE(pretty.find("      \"scale\": 1.8,\n      \"followed\": true\n    }\n  ],\n"), std::string::npos);
    EXPECT_NE(pretty.find("  \"clockAnchorQpcNs\": 184467440737095516160,\n"), std::string::npos);
    // The last 25 characters are the final key with no trailing comma and the closing brace on its
    // own line.
    EXPECT_EQ(pretty.substr(pretty.size() - 25), "  \"retryMode\": \"strict\"\n}");
    // Same content: stripping the layout gives the compact text.
    std::string stripped;
    // Toggles on each quote not preceded by a backslash. Spaces and newlines inside strings, such
    // as in "no VA-API", are kept, and only the layout outside strings is dropped.
    bool in_string = false;
    for (std::size_t i = 0; i < pretty.size(); ++i) {
        char c = pretty[i];
        if (c == '"' && (i == 0 || pretty[i - 1] != '\\'))
            in_string = !in_string;
        if (!in_string && (c == '\n' || c == ' '))
            continue;
        stripped.push_back(c);
    }
    EXPECT_EQ(stripped, write_window_capture_status(running_status()));
}

TEST(WindowCaptureRecords, EnumerationNamesAndSmallRecords)
{
    const std::pair<EncoderFailureKind, const char*> kinds[] = {
        { EncoderFailureKind::HardwareUnavailable, "hardwareUnavailable" },
        { EncoderFailureKind::AdapterMismatch, "adapterMismatch" },
        { EncoderFailureKind::GpuConversionFailure, "gpuConversionFailure" },
        { EncoderFailureKind::EncoderSetupFailure, "encoderSetupFailure" },
        { EncoderFailureKind::EncoderRuntimeFailure, "encoderRuntimeFailure" },
        { EncoderFailureKind::Backpressure, "backpressure" },
        { EncoderFailureKind::InvalidPacket, "invalidPacket" },
        { EncoderFailureKind::UnsupportedPacketTiming, "unsupportedPacketTiming" },
        { EncoderFailureKind::CpuFallbackDenied, "cpuFallbackDenied" },
        { EncoderFailureKind::CaptureResizedUnsupported, "captureResizedUnsupported" },
    };
    for (auto [kind, json] : kinds) {
        EXPECT_EQ(to_compact_json(kind), "\"" + std::string(json) + "\"");
        std::string log(json);
        log[0] = char(std::toupper(log[0]));
        EXPECT_EQ(log_name(kind), log);
    }
    EXPECT_EQ(json_name(EncoderPath::MediaFoundationHardwareH264), "mediaFoundationHardwareH264");
    EXPECT_EQ(json_name(EncoderPath::MediaFoundationHardwareAdapterLuidH264), "mediaFoundationHardwareAdapterLuidH264");
    EXPECT_EQ(json_name(EncoderPath::D3dFrameReadbackSinkWriter), "d3dFrameReadbackSinkWriter");

    // The hex vendor id 0x10de is written as the decimal number 4318, and unset optionals become
    // null.
    AdapterIdentity identity { "llvmpipe (LLVM 15.0.6, 256 bits)", std::nullopt, 0x10de, std::nullopt, true };
    EXPECT_EQ(to_compact_json(identity),
        "{\"name\":\"llvmpipe (LLVM 15.0.6, 256 bits)\",\"luid\":null,"
        "\"vendorId\":4318,\"dedicatedVideoMemory\":null,\"software\":true}");
    // The pretty form of a single record. The whole-number double is written as 2.0, and false
    // keeps its own key.
    ResizeEvent event { -1, 1, 1, 0, 0, 2, 2, 2.0, false };
    EXPECT_EQ(to_pretty_json(event),
        "{\n  \"atUtcMs\": -1,\n  \"srcWidth\": 1,\n  \"srcHeight\": 1,\n  \"dstX\": 0,\n"
        "  \"dstY\": 0,\n  \"dstWidth\": 2,\n  \"dstHeight\": 2,\n  \"scale\": 2.0,\n"
        "  \"followed\": false\n}");
}
