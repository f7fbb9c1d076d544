#pragma once
// The capture diagnostics report, "capture_diagnostics.v11": thirty members, always all present, in one
// fixed order. One writer per record serves the compact and the pretty form (the writer's layout decides).
#include "records/coordinator_status.hpp"
#include "records/json.hpp"
#include "records/raw_input_status.hpp"
#include "records/window_capture_status.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace mz::diagnostics {

inline constexpr const char* kDiagnosticsSchemaVersion = "capture_diagnostics.v11";

struct RecentAnalysisDiagnostics {
    std::uint64_t id = 0;
    std::optional<std::string> overview_status;
    std::optional<std::string> completed_at;
    std::map<std::string, std::string> error_fields; // written in ascending byte order of the keys
    std::optional<std::int64_t> newest_file_age_seconds;
    std::vector<std::string> files;
    std::optional<std::string> events_tail;
    friend bool operator==(const RecentAnalysisDiagnostics&, const RecentAnalysisDiagnostics&) = default;
};

struct RecentCoachTurnDiagnostics {
    std::uint64_t conversation_id = 0;
    std::optional<std::string> title;
    std::optional<std::string> updated_at;
    std::optional<std::string> last_stop_reason;
    std::optional<std::string> last_error_message;
    std::optional<std::string> jsonl_tail;
    friend bool operator==(const RecentCoachTurnDiagnostics&, const RecentCoachTurnDiagnostics&) = default;
};

struct LogHealth {
    std::optional<std::int64_t> backend_log_age_seconds;
    std::optional<std::int64_t> native_log_age_seconds;
    friend bool operator==(const LogHealth&, const LogHealth&) = default;
};

// JSON values of any kind (runs, receipts, snapshot files, the rounds summary) are held parsed; a null
// JsonValue is an absent value.
struct CaptureDiagnosticsReport {
    std::string schema_version = kDiagnosticsSchemaVersion;
    std::int64_t generated_at_utc_ms = 0;
    std::string app_version;
    std::string target_os;
    std::string target_arch;
    std::optional<std::string> host_version;
    std::optional<std::string> processor_identifier;
    std::optional<std::string> processor_count; // a text, never a number
    std::vector<std::string> gpu_names;
    std::string capture_data_root;
    records::CaptureCoordinatorStatus coordinator; // its capture_session_id is always empty here
    records::RawInputStatus raw_input;
    records::WindowCaptureStatus window_capture;
    std::vector<records::CaptureStatusEvent> events;
    std::optional<std::string> native_log_tail;
    std::optional<std::string> backend_log_tail;
    std::vector<records::JsonValue> recent_runs;
    std::vector<records::JsonValue> export_receipts;
    LogHealth log_health;
    std::optional<std::string> coach_error_log_tail;
    std::optional<std::string> backend_log_rotated_tail;
    std::vector<RecentAnalysisDiagnostics> recent_analyses;
    std::vector<RecentCoachTurnDiagnostics> recent_coach_turns;
    records::JsonValue watcher_snapshot;
    records::JsonValue telemetry_capture_snapshot;
    records::JsonValue external_telemetry_snapshot;
    std::optional<std::string> finalize_log_tail;
    std::optional<std::string> frontend_log_tail;
    std::optional<std::vector<records::AdapterIdentity>> dxgi_adapters;
    records::JsonValue external_rounds_index_summary;
};

void write_json(records::JsonWriter& writer, const RecentAnalysisDiagnostics& record);
void write_json(records::JsonWriter& writer, const RecentCoachTurnDiagnostics& record);
void write_json(records::JsonWriter& writer, const LogHealth& record);
void write_json(records::JsonWriter& writer, const CaptureDiagnosticsReport& report);

// Appends the report to `out` in the given layout. Writing into memory cannot fail short of running
// out of it, which the commands answer as "diag.serialize_failed".
void write_diagnostics_report(std::string& out, const CaptureDiagnosticsReport& report, records::JsonLayout layout);

} // namespace mz::diagnostics
