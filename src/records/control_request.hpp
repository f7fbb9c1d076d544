#pragma once
// Identification and strict reading of a capture-control request line (ControlRequestWire).
//
// A request is one JSON value: an object holding "type" exactly once (anywhere among the keys) and each
// key of its kind exactly once and nothing else; or an array whose first element is the type and whose
// other elements are the kind's values in key order. Values: strings for the texts, runId an integer
// 0..2^64-1, startEpochMs / endEpochMs integers in the signed 64-bit range (no fraction, no exponent).
// Only whitespace may surround the value (a trailing CR/LF is fine). Value checks (ids, secret, window)
// are the control server's. Stateless and thread-safe; error texts are for logs only (the server answers
// control_message_invalid).
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

namespace mz::records {

// Declaration order = order of the values in an unknown-type message.
enum class ControlRequestKind { Status, FlushRawSnapshot, ExportReplay, ReleaseCaptureSession };

// "status", "flushRawSnapshot", "exportReplay", "releaseCaptureSession".
std::string_view json_name(ControlRequestKind kind);

enum class StatusRequestField { Secret };
enum class SessionRequestField { Secret, CaptureSessionId };
enum class ExportRequestField { Secret, RequestId, RunId, CaptureSessionId, StartEpochMs, EndEpochMs };

// The type value (decoded text) -> kind; fails naming the text and the four values.
std::expected<ControlRequestKind, std::string> visit_control_request_type(std::string_view text);
// A key (decoded text) -> the kind's field; fails naming the key and the kind's keys in order.
std::expected<StatusRequestField, std::string> visit_status_request_field(std::string_view key);
// For ReleaseCaptureSession and FlushRawSnapshot.
std::expected<SessionRequestField, std::string> visit_session_request_field(std::string_view key);
std::expected<ExportRequestField, std::string> visit_export_request_field(std::string_view key);

struct StatusRequest {
    std::string secret;
};
struct FlushRawSnapshotRequest {
    std::string secret;
    std::string capture_session_id;
};
struct ExportReplayRequest {
    std::string secret;
    std::string request_id;
    std::uint64_t run_id = 0;
    std::string capture_session_id;
    std::int64_t start_epoch_ms = 0;
    std::int64_t end_epoch_ms = 0;
};
struct ReleaseCaptureSessionRequest {
    std::string secret;
    std::string capture_session_id;
};

// Alternatives in ControlRequestKind order.
using ControlRequestWire = std::variant<StatusRequest, FlushRawSnapshotRequest, ExportReplayRequest, ReleaseCaptureSessionRequest>;

inline ControlRequestKind control_request_kind(const ControlRequestWire& request)
{
    return static_cast<ControlRequestKind>(request.index());
}

// Reads one request (the line's JSON text; surrounding whitespace, a trailing CR or LF included, is fine).
std::expected<ControlRequestWire, std::string> parse_control_request(std::string_view line);

} // namespace mz::records
