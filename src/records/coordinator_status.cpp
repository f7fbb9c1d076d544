/*
 * Gives the capture phase and source state their JSON and log spellings from tables indexed by
 * enum value. It serializes the status types two ways: streamed through a JsonWriter in member
 * order, or built as a JsonValue object. respond_coordinator_status hands the whole status to
 * to_compact_json.
 */
#include "records/coordinator_status.hpp"

#include <array>

namespace mz::records {

namespace {

// The two spellings of one enumerator: json for serialized text, log for log lines.
struct Names {
    std::string_view json;
    std::string_view log;
};

// Rows follow the CapturePhase declaration order, since json_name and log_name index this table by
// the enum value.
constexpr std::array<Names, 6> kPhaseNames { {
    { "disabled", "Disabled" },
    { "waiting_for_kovaak", "WaitingForKovaak" },
    { "capturing", "Capturing" },
    { "finalizing", "Finalizing" },
    { "degraded", "Degraded" },
    { "error", "Error" },
} };

// Rows follow the CaptureSourceState declaration order, because the state lookups also index by
// enum value.
constexpr std::array<Names, 6> kSourceStateNames { {
    { "disabled", "Disabled" },
    { "waiting", "Waiting" },
    { "capturing", "Capturing" },
    { "finalizing", "Finalizing" },
    { "degraded", "Degraded" },
    { "unavailable", "Unavailable" },
} };

} // namespace

std::string_view json_name(CapturePhase phase)
{
    return kPhaseNames[std::size_t(phase)].json;
}
std::string_view log_name(CapturePhase phase)
{
    return kPhaseNames[std::size_t(phase)].log;
}
std::string_view json_name(CaptureSourceState state)
{
    return kSourceStateNames[std::size_t(state)].json;
}
std::string_view log_name(CaptureSourceState state)
{
    return kSourceStateNames[std::size_t(state)].log;
}

void write_json(JsonWriter& writer, CapturePhase phase)
{
    writer.string(json_name(phase));
}

void write_json(JsonWriter& writer, CaptureSourceState state)
{
    writer.string(json_name(state));
}

// member_optional_string writes null for a missing reason, so the reason key is always present.
void write_json(JsonWriter& writer, const CaptureSourceStatus& status)
{
    writer.begin_object();
    writer.member_string("state", json_name(status.state));
    writer.member_optional_string("reason", status.reason);
    writer.end_object();
}

// Absent optionals become null rather than being left out. raw and video are written as nested
// values through member_json.
void write_json(JsonWriter& writer, const CaptureCoordinatorStatus& status)
{
    writer.begin_object();
    writer.member_bool("enabled", status.enabled);
    writer.member_string("phase", json_name(status.phase));
    writer.member_optional_string("captureSessionId", status.capture_session_id);
    writer.member_bool("kovaakProcessPresent", status.kovaak_process_present);
    writer.member_optional_uint64("windowHandle", status.window_handle);
    writer.member_optional_string("reason", status.reason);
    writer.member_json("raw", status.raw);
    writer.member_json("video", status.video);
    writer.end_object();
}

// The event carries only the two source states, not their reasons.
void write_json(JsonWriter& writer, const CaptureStatusEvent& event)
{
    writer.begin_object();
    writer.member_int64("timestampUtcMs", event.timestamp_utc_ms);
    writer.member_string("phase", json_name(event.phase));
    writer.member_optional_string("reason", event.reason);
    writer.member_bool("kovaakProcessPresent", event.kovaak_process_present);
    writer.member_string("rawState", json_name(event.raw_state));
    writer.member_string("videoState", json_name(event.video_state));
    writer.end_object();
}

JsonValue to_json_value(const CaptureSourceStatus& status)
{
    JsonValue value = JsonValue::object();
    value.set("state", JsonValue::string(std::string(json_name(status.state))));
    value.set("reason", JsonValue::optional_string(status.reason));
    return value;
}

// set replaces a key that already exists, so each key appears once. The resulting member order is
// whatever the JsonValue object keeps, independent of the order of these calls.
JsonValue to_json_value(const CaptureCoordinatorStatus& status)
{
    JsonValue value = JsonValue::object();
    value.set("enabled", JsonValue::boolean(status.enabled));
    value.set("phase", JsonValue::string(std::string(json_name(status.phase))));
    value.set("captureSessionId", JsonValue::optional_string(status.capture_session_id));
    value.set("kovaakProcessPresent", JsonValue::boolean(status.kovaak_process_present));
    value.set("windowHandle", JsonValue::optional_uint64(status.window_handle));
    value.set("reason", JsonValue::optional_string(status.reason));
    value.set("raw", to_json_value(status.raw));
    value.set("video", to_json_value(status.video));
    return value;
}

std::string respond_coordinator_status(const CaptureCoordinatorStatus& status)
{
    return to_compact_json(status);
}

} // namespace mz::records
