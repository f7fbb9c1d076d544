#include "diagnostics/report.hpp"

namespace mz::diagnostics {

using records::JsonWriter;

namespace {

template <class T>
void write_array(JsonWriter& w, const std::vector<T>& items)
{
    w.begin_array();
    for (const auto& item : items)
        write_json(w, item);
    w.end_array();
}

void write_strings(JsonWriter& w, const std::vector<std::string>& items)
{
    w.begin_array();
    for (const auto& item : items)
        w.string(item);
    w.end_array();
}

} // namespace

void write_json(JsonWriter& w, const RecentAnalysisDiagnostics& r)
{
    w.begin_object();
    w.member_uint64("id", r.id);
    w.key("overviewStatus");
    w.optional_string(r.overview_status);
    w.key("completedAt");
    w.optional_string(r.completed_at);
    w.key("errorFields");
    w.begin_object();
    for (const auto& [key, text] : r.error_fields)
        w.member_string(key, text);
    w.end_object();
    w.key("newestFileAgeSeconds");
    w.optional_int64(r.newest_file_age_seconds);
    w.key("files");
    write_strings(w, r.files);
    w.key("eventsTail");
    w.optional_string(r.events_tail);
    w.end_object();
}

void write_json(JsonWriter& w, const RecentCoachTurnDiagnostics& r)
{
    w.begin_object();
    w.member_uint64("conversationId", r.conversation_id);
    w.key("title");
    w.optional_string(r.title);
    w.key("updatedAt");
    w.optional_string(r.updated_at);
    w.key("lastStopReason");
    w.optional_string(r.last_stop_reason);
    w.key("lastErrorMessage");
    w.optional_string(r.last_error_message);
    w.key("jsonlTail");
    w.optional_string(r.jsonl_tail);
    w.end_object();
}

void write_json(JsonWriter& w, const LogHealth& r)
{
    w.begin_object();
    w.key("backendLogAgeSeconds");
    w.optional_int64(r.backend_log_age_seconds);
    w.key("nativeLogAgeSeconds");
    w.optional_int64(r.native_log_age_seconds);
    w.end_object();
}

void write_json(JsonWriter& w, const CaptureDiagnosticsReport& r)
{
    w.begin_object();
    w.member_string("schemaVersion", r.schema_version);
    w.member_int64("generatedAtUtcMs", r.generated_at_utc_ms);
    w.member_string("appVersion", r.app_version);
    w.member_string("targetOs", r.target_os);
    w.member_string("targetArch", r.target_arch);
    w.key("hostVersion");
    w.optional_string(r.host_version);
    w.key("processorIdentifier");
    w.optional_string(r.processor_identifier);
    w.key("processorCount");
    w.optional_string(r.processor_count);
    w.key("gpuNames");
    write_strings(w, r.gpu_names);
    w.member_string("captureDataRoot", r.capture_data_root);
    w.key("coordinator");
    write_json(w, r.coordinator);
    w.key("rawInput");
    write_json(w, r.raw_input);
    w.key("windowCapture");
    write_json(w, r.window_capture);
    w.key("events");
    write_array(w, r.events);
    w.key("nativeLogTail");
    w.optional_string(r.native_log_tail);
    w.key("backendLogTail");
    w.optional_string(r.backend_log_tail);
    w.key("recentRuns");
    write_array(w, r.recent_runs);
    w.key("exportReceipts");
    write_array(w, r.export_receipts);
    w.key("logHealth");
    write_json(w, r.log_health);
    w.key("coachErrorLogTail");
    w.optional_string(r.coach_error_log_tail);
    w.key("backendLogRotatedTail");
    w.optional_string(r.backend_log_rotated_tail);
    w.key("recentAnalyses");
    write_array(w, r.recent_analyses);
    w.key("recentCoachTurns");
    write_array(w, r.recent_coach_turns);
    w.key("watcherSnapshot");
    write_json(w, r.watcher_snapshot);
    w.key("telemetryCaptureSnapshot");
    write_json(w, r.telemetry_capture_snapshot);
    w.key("externalTelemetrySnapshot");
    write_json(w, r.external_telemetry_snapshot);
    w.key("finalizeLogTail");
    w.optional_string(r.finalize_log_tail);
    w.key("frontendLogTail");
    w.optional_string(r.frontend_log_tail);
    w.key("dxgiAdapters");
    if (r.dxgi_adapters)
        write_array(w, *r.dxgi_adapters);
    else
        w.null();
    w.key("externalRoundsIndexSummary");
    write_json(w, r.external_rounds_index_summary);
    w.end_object();
}

void write_diagnostics_report(std::string& out, const CaptureDiagnosticsReport& report, records::JsonLayout layout)
{
    JsonWriter writer(out, layout);
    write_json(writer, report);
}

} // namespace mz::diagnostics
