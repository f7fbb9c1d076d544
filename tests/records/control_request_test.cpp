/*
 * Checks parse_control_request, which accepts four request kinds either as an object tagged by
 * "type" or as an array of the kind name followed by positional fields. Anything else must be
 * refused: case or spacing changes, duplicate or extra keys, wrong value types, out-of-range
 * integers, wrong array lengths and trailing text. The visitor functions are checked for error
 * texts that name the offending text and list the allowed values in a fixed order.
 */
#include "records/control_request.hpp"

#include <gtest/gtest.h>

using namespace mz::records;

TEST(ControlRequest, IdentifiesEachKindInObjectAndArrayForm)
{
    // Key order is free (secret comes before type here), and a trailing CR LF after the object is
    // accepted.
    auto status = parse_control_request("{\"secret\":\"s3\",\"type\":\"status\"}\r\n");
    ASSERT_TRUE(status.has_value()) << status.error();
    EXPECT_EQ(control_request_kind(*status), ControlRequestKind::Status);
    EXPECT_EQ(std::get<StatusRequest>(*status).secret, "s3");

    auto export_request =
        parse_control_request("{\"type\":\"exportReplay\",\"endEpochMs\":-1,\"secret\":\"k\",\"runId\":18446744073709551615,"
                              "\"requestId\":\"r-1\",\"captureSessionId\":\"abc\",\"startEpochMs\":-9223372036854775808}");
    ASSERT_TRUE(export_request.has_value()) << export_request.error();
    auto& e = std::get<ExportReplayRequest>(*export_request);
    EXPECT_EQ(e.secret, "k");
    EXPECT_EQ(e.request_id, "r-1");
    EXPECT_EQ(e.run_id, UINT64_MAX);
    EXPECT_EQ(e.capture_session_id, "abc");
    EXPECT_EQ(e.start_epoch_ms, INT64_MIN);
    EXPECT_EQ(e.end_epoch_ms, -1);

    auto release = parse_control_request("{\"type\":\"releaseCaptureSession\",\"captureSessionId\":\"c\",\"secret\":\"s\"}");
    ASSERT_TRUE(release.has_value()) << release.error();
    EXPECT_EQ(std::get<ReleaseCaptureSessionRequest>(*release).capture_session_id, "c");

    // Array form is positional: kind, secret, captureSessionId.
    auto flush = parse_control_request("[\"flushRawSnapshot\",\"s\",\"c\"]");
    ASSERT_TRUE(flush.has_value()) << flush.error();
    EXPECT_EQ(std::get<FlushRawSnapshotRequest>(*flush).secret, "s");
    EXPECT_EQ(std::get<FlushRawSnapshotRequest>(*flush).capture_session_id, "c");

    auto array_status = parse_control_request("[\"status\",\"the-secret\"]");
    ASSERT_TRUE(array_status.has_value()) << array_status.error();
    EXPECT_EQ(std::get<StatusRequest>(*array_status).secret, "the-secret");

    // Export array order after the kind is secret, requestId, runId, captureSessionId,
    // startEpochMs, endEpochMs, which matches the order the export field visitor lists.
    auto array_export = parse_control_request("[\"exportReplay\",\"s\",\"r\",7,\"c\",1,2]");
    ASSERT_TRUE(array_export.has_value()) << array_export.error();
    EXPECT_EQ(std::get<ExportReplayRequest>(*array_export).run_id, 7u);
}

TEST(ControlRequest, RefusesAnyOtherShape)
{
    // Among the refusals: runId of 1.0, "1" or -1; startEpochMs written as 1e3; endEpochMs at
    // 2^63, one past INT64_MAX; a requestId on releaseCaptureSession; flushRawSnapshot without
    // captureSessionId; a leading UTF-8 byte order mark; arrays one element short or long.
    const char* refused[] = {
        "{\"type\":\"Status\",\"secret\":\"s\"}",
        "{\"type\":\"status \",\"secret\":\"s\"}",
        "{\"type\":1,\"secret\":\"s\"}",
        "{\"secret\":\"s\"}",
        "{\"type\":\"status\",\"type\":\"status\",\"secret\":\"s\"}",
        "{\"type\":\"status\",\"secret\":\"s\",\"extra\":1}",
        "{\"type\":\"status\",\"secret\":\"s\",\"secret\":\"s\"}",
        "{\"type\":\"status\"}",
        "{\"type\":\"status\",\"secret\":null}",
        "{\"type\":\"status\",\"Secret\":\"s\"}",
        "{\"type\":\"exportReplay\",\"secret\":\"k\",\"runId\":1,\"requestId\":\"r\",\"captureSessionId\":\"c\","
        "\"startEpochMs\":1}",
        "{\"type\":\"exportReplay\",\"secret\":\"k\",\"runId\":1.0,\"requestId\":\"r\",\"captureSessionId\":\"c\","
        "\"startEpochMs\":1,\"endEpochMs\":2}",
        "{\"type\":\"exportReplay\",\"secret\":\"k\",\"runId\":\"1\",\"requestId\":\"r\",\"captureSessionId\":\"c\","
        "\"startEpochMs\":1,\"endEpochMs\":2}",
        "{\"type\":\"exportReplay\",\"secret\":\"k\",\"runId\":-1,\"requestId\":\"r\",\"captureSessionId\":\"c\","
        "\"startEpochMs\":1,\"endEpochMs\":2}",
        "{\"type\":\"exportReplay\",\"secret\":\"k\",\"runId\":1,\"requestId\":\"r\",\"captureSessionId\":\"c\","
        "\"startEpochMs\":1e3,\"endEpochMs\":2}",
        "{\"type\":\"exportReplay\",\"secret\":\"k\",\"runId\":1,\"requestId\":\"r\",\"captureSessionId\":\"c\","
        "\"startEpochMs\":1,\"endEpochMs\":9223372036854775808}",
        "{\"type\":\"releaseCaptureSession\",\"secret\":\"s\",\"captureSessionId\":\"c\",\"requestId\":\"r\"}",
        "{\"type\":\"flushRawSnapshot\",\"secret\":\"s\"}",
        "{\"type\":\"status\",\"secret\":\"s\"} x",
        "{\"type\":\"status\",\"secret\":\"s\",}",
        "\xef\xbb\xbf{\"type\":\"status\",\"secret\":\"s\"}",
        "[]",
        "[\"status\"]",
        "[\"status\",\"s\",\"extra\"]",
        "[\"exportReplay\",\"s\",\"r\",7,\"c\",1]",
        "[1,\"s\"]",
        "\"status\"",
        "null",
        "",
    };
    for (const char* text : refused)
        EXPECT_FALSE(parse_control_request(text).has_value()) << text;
}

TEST(ControlRequest, VisitorsNameTheTextAndTheAllowedValues)
{
    // Type errors list the kinds in the order status, flushRawSnapshot, exportReplay,
    // releaseCaptureSession. Field errors use "expected `x`" for one choice, "`a` or `b`" for two
    // and "one of" for more.
    EXPECT_EQ(visit_control_request_type("exportReplay").value(), ControlRequestKind::ExportReplay);
    EXPECT_EQ(visit_control_request_type("Status").error(),
        "unknown variant `Status`, expected one of `status`, `flushRawSnapshot`, `exportReplay`, "
        "`releaseCaptureSession`");
    EXPECT_EQ(visit_status_request_field("secret").value(), StatusRequestField::Secret);
    EXPECT_EQ(visit_status_request_field("runId").error(), "unknown field `runId`, expected `secret`");
    EXPECT_EQ(visit_session_request_field("captureSessionId").value(), SessionRequestField::CaptureSessionId);
    EXPECT_EQ(visit_session_request_field("type").error(), "unknown field `type`, expected `secret` or `captureSessionId`");
    EXPECT_EQ(visit_export_request_field("endEpochMs").value(), ExportRequestField::EndEpochMs);
    EXPECT_EQ(visit_export_request_field("x").error(),
        "unknown field `x`, expected one of `secret`, `requestId`, `runId`, `captureSessionId`, "
        "`startEpochMs`, `endEpochMs`");

    // Short arrays report the element count the kind needs after its name: 6 for exportReplay and
    // 1 for status. A bare number is reported against the internally tagged enum, and a non-string
    // type against the variant identifier.
    auto short_array = parse_control_request("[\"exportReplay\",\"s\"]");
    EXPECT_NE(short_array.error().find("struct variant ControlRequestWire::ExportReplay with 6 elements"), std::string::npos);
    EXPECT_NE(parse_control_request("[\"status\"]").error().find("ControlRequestWire::Status with 1 element"), std::string::npos);
    EXPECT_NE(parse_control_request("7").error().find("internally tagged enum ControlRequestWire"), std::string::npos);
    EXPECT_NE(parse_control_request("{\"type\":true}").error().find("variant identifier"), std::string::npos);
}
