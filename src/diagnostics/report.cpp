/*
 * Serialises the diagnostics report to JSON through records::JsonWriter. Each write_json overload
 * emits one object with camelCase member names in a fixed order. The report overload places the
 * nested analysis, coach-turn and log-health records through member_array and member_json.
 * write_diagnostics_report is the entry point: it builds a writer over the caller's string with
 * the chosen layout and writes the whole report through it.
 */
#include "diagnostics/report.hpp"

namespace mz::diagnostics {

using records::JsonWriter;

void write_json(JsonWriter& w, const RecentAnalysisDiagnostics& r)
{
    w.begin_object();
    w.member_uint64("id", r.id);
    // Optional fields go through member_optional_* calls, which leave the absent case to the
    // writer. The call order here fixes the key order of the object.
    w.member_optional_string("overviewStatus", r.overview_status);
    w.member_optional_string("completedAt", r.completed_at);
    // errorFields is written as an object in every case, and it is empty when the overview had no
    // string error member.
    w.member_object("errorFields", [&](JsonWriter& fields) {
        for (const auto& [key, text] : r.error_fields)
            fields.member_string(key, text);
    });
    w.member_optional_int64("newestFileAgeSeconds", r.newest_file_age_seconds);
    w.member_strings("files", r.files);
    w.member_optional_string("eventsTail", r.events_tail);
    w.end_object();
}

void write_json(JsonWriter& w, const RecentCoachTurnDiagnostics& r)
{
    w.begin_object();
    w.member_uint64("conversationId", r.conversation_id);
    w.member_optional_string("title", r.title);
    w.member_optional_string("updatedAt", r.updated_at);
    w.member_optional_string("lastStopReason", r.last_stop_reason);
    w.member_optional_string("lastErrorMessage", r.last_error_message);
    w.member_optional_string("jsonlTail", r.jsonl_tail);
    w.end_object();
}

void write_json(JsonWriter& w, const LogHealth& r)
{
    w.begin_object();
    // Either age may be absent independently; the backend age needs both a stamped line and a UTC
    // offset.
    w.member_optional_int64("backendLogAgeSeconds", r.backend_log_age_seconds);
    w.member_optional_int64("nativeLogAgeSeconds", r.native_log_age_seconds);
    w.end_object();
}

void write_json(JsonWriter& w, const CaptureDiagnosticsReport& r)
{
    w.begin_object();
    // Members are written in exactly this order, so the key order of the report follows these
    // lines.
    w.member_string("schemaVersion", r.schema_version);
    w.member_int64("generatedAtUtcMs", r.generated_at_utc_ms);
    w.member_string("appVersion", r.app_version);
    w.member_string("targetOs", r.target_os);
    w.member_string("targetArch", r.target_arch);
    w.member_optional_string("hostVersion", r.host_version);
    w.member_optional_string("processorIdentifier", r.processor_identifier);
    w.member_optional_string("processorCount", r.processor_count);
    w.member_strings("gpuNames", r.gpu_names);
    w.member_string("captureDataRoot", r.capture_data_root);
    w.member_json("coordinator", r.coordinator);
    w.member_json("rawInput", r.raw_input);
    w.member_json("windowCapture", r.window_capture);
    w.member_array("events", r.events);
    w.member_optional_string("nativeLogTail", r.native_log_tail);
    w.member_optional_string("backendLogTail", r.backend_log_tail);
    w.member_array("recentRuns", r.recent_runs);
    w.member_array("exportReceipts", r.export_receipts);
    w.member_json("logHealth", r.log_health);
    w.member_optional_string("coachErrorLogTail", r.coach_error_log_tail);
    w.member_optional_string("backendLogRotatedTail", r.backend_log_rotated_tail);
    w.member_array("recentAnalyses", r.recent_analyses);
    w.member_array("recentCoachTurns", r.recent_coach_turns);
    w.member_json("watcherSnapshot", r.watcher_snapshot);
    w.member_json("telemetryCaptureSnapshot", r.telemetry_capture_snapshot);
    w.member_json("externalTelemetrySnapshot", r.external_telemetry_snapshot);
    w.member_optional_string("finalizeLogTail", r.finalize_log_tail);
    w.member_optional_string("frontendLogTail", r.frontend_log_tail);
    // dxgiAdapters is the report's only optional array. The other arrays are written every time,
    // possibly empty.
    w.member_optional_array("dxgiAdapters", r.dxgi_adapters);
    w.member_json("externalRoundsIndexSummary", r.external_rounds_index_summary);
    w.end_object();
}

void write_diagnostics_report(std::string& out, const CaptureDiagnosticsReport& report, records::JsonLayout layout)
{
    // The writer works on the caller's string with the requested layout, and the whole report is
    // written through it before it goes out of scope.
    JsonWriter writer(out, layout);
    write_json(writer, report);
}

} // namespace mz::diagnostics
