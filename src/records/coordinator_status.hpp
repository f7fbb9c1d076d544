#pragma once
// The capture coordinator's status family: phase, source state, source status, the whole status and
// one status-change event. File form = declaration order (compact or pretty by the writer's layout);
// value form = JsonValue with sorted keys (capture-control answers such as statusResult).
#include "records/json.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mz::records {

enum class CapturePhase { Disabled, WaitingForKovaak, Capturing, Finalizing, Degraded, Error };
// "disabled", "waiting_for_kovaak", "capturing", "finalizing", "degraded", "error".
std::string_view json_name(CapturePhase phase);
// "Disabled", "WaitingForKovaak", ... (phase= in log lines).
std::string_view log_name(CapturePhase phase);

enum class CaptureSourceState { Disabled, Waiting, Capturing, Finalizing, Degraded, Unavailable };
// "disabled", "waiting", "capturing", "finalizing", "degraded", "unavailable".
std::string_view json_name(CaptureSourceState state);
std::string_view log_name(CaptureSourceState state);

struct CaptureSourceStatus {
    CaptureSourceState state = CaptureSourceState::Disabled;
    std::optional<std::string> reason; // snake_case reason code

    friend bool operator==(const CaptureSourceStatus&, const CaptureSourceStatus&) = default;
};

struct CaptureCoordinatorStatus {
    bool enabled = false;
    CapturePhase phase = CapturePhase::Disabled;
    std::optional<std::string> capture_session_id; // 64 lower-case hex
    bool kovaak_process_present = false;
    std::optional<std::uint64_t> window_handle;
    std::optional<std::string> reason;
    CaptureSourceStatus raw;
    CaptureSourceStatus video;

    friend bool operator==(const CaptureCoordinatorStatus&, const CaptureCoordinatorStatus&) = default;
};

// One entry of the coordinator's ring of status changes.
struct CaptureStatusEvent {
    std::int64_t timestamp_utc_ms = 0;
    CapturePhase phase = CapturePhase::Disabled;
    std::optional<std::string> reason;
    bool kovaak_process_present = false;
    CaptureSourceState raw_state = CaptureSourceState::Disabled;
    CaptureSourceState video_state = CaptureSourceState::Disabled;

    friend bool operator==(const CaptureStatusEvent&, const CaptureStatusEvent&) = default;
};

// An independent deep copy (the struct owns its strings, so this is a plain copy).
inline CaptureCoordinatorStatus clone_coordinator_status(const CaptureCoordinatorStatus& status)
{
    return status;
}

void write_json(JsonWriter& writer, CapturePhase phase); // a JSON string
void write_json(JsonWriter& writer, CaptureSourceState state); // a JSON string
void write_json(JsonWriter& writer, const CaptureSourceStatus& status);
void write_json(JsonWriter& writer, const CaptureCoordinatorStatus& status);
void write_json(JsonWriter& writer, const CaptureStatusEvent& event);

// Value forms: keys sorted ("captureSessionId" first, "windowHandle" last; sources "reason", "state").
JsonValue to_json_value(const CaptureSourceStatus& status);
JsonValue to_json_value(const CaptureCoordinatorStatus& status);

// Answer of desktop_capture_coordinator_status / _set_enabled: the compact file form.
std::string respond_coordinator_status(const CaptureCoordinatorStatus& status);

} // namespace mz::records
