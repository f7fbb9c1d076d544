// collect_diagnostics_snapshot: the report's values in one pass, in a fixed order.
#include "diagnostics/diagnostics.hpp"

#include "diagnostics/diag_text.hpp"
#include "diagnostics/log_tails.hpp"
#include "diagnostics/recent_activity.hpp"
#include "platform/clock/clock.hpp"
#include "raw_input/raw_input.hpp"

namespace mz::diagnostics {

std::expected<CaptureDiagnosticsReport, std::string> collect_diagnostics_snapshot(const DiagnosticsEnvironment& env,
    const DiagnosticsSources& sources)
{
    // A null host or clock in the environment falls back to the system implementations.
    HostFacts& host = env.host ? *env.host : system_host_facts();
    const platform::Clock& clock = env.clock ? *env.clock : platform::system_clock();
    CaptureDiagnosticsReport report;

    // The capture session id never leaves the shell through the report.
    report.coordinator = sources.coordinator_status();
    report.coordinator.capture_session_id.reset();

    // Files are read through the root as it is; the report names it as text.
    const std::filesystem::path& root = sources.data_root;
    // Bytes of the root that are not valid UTF-8 show as U+FFFD in the report only.
    const std::string root_text = utf8_lossy(root.native());

    std::optional<window_capture::CaptureStartDiagnostics> start_diagnostics;
    {
        // sources.window_capture must be set, because it is dereferenced without a check, as is
        // sources.raw_input below.
        auto locked = sources.window_capture->lock();
        if (!locked)
            return std::unexpected(std::string("window capture state is unavailable"));
        report.window_capture = window_capture::window_capture_status_snapshot(**locked);
        start_diagnostics = window_capture::capture_start_diagnostics_snapshot(**locked);
    }

    // One clock reading serves the timestamp and every age and recency computed below, so they
    // agree with each other.
    const std::int64_t now = clock.utc_now_ms();
    report.generated_at_utc_ms = now;
    report.gpu_names = host.gpu_names();
    // The host's own adapter names count as well as those window capture saw.
    report.window_capture.gpu_driver_suspect = window_capture::gpu_driver_suspect(report.gpu_names, start_diagnostics);
    report.app_version = env.app_version;
    report.host_version = host.host_version();
    report.processor_identifier = host.processor_identifier();
    report.processor_count = host.processor_count();
    report.capture_data_root = root_text;
    report.raw_input = raw_input::raw_input_status_for_diagnostics(*sources.raw_input);
    report.events = sources.status_events();

    // From here on the reads take paths under the root and hold no subsystem lock.
    report.native_log_tail = read_file_tail(root / "logs" / "native.log", kLogTailBytes);
    report.backend_log_tail = read_file_tail(root / "logs" / "backend.log", kLogTailBytes);
    report.recent_runs = collect_recent_runs(root);
    report.export_receipts = collect_export_receipts(root);
    // The UTC offset feeds only the backend log age; the native log age uses the clock reading
    // alone.
    const auto utc_offset = host.utc_offset_ms();
    report.log_health.native_log_age_seconds = native_log_age_seconds(root, now);
    report.log_health.backend_log_age_seconds = backend_log_age_seconds(root, now, utc_offset);
    report.coach_error_log_tail = read_file_tail(root / "coach-error.log", kLogTailBytes);
    report.backend_log_rotated_tail = read_file_tail(root / "logs" / "backend.log.1", kRotatedLogTailBytes);
    report.recent_analyses = collect_recent_analyses(root, now);
    report.recent_coach_turns = collect_recent_coach_turns(root);
    report.watcher_snapshot = read_diagnostics_snapshot_file(root, "kovaak-watcher.json");
    report.telemetry_capture_snapshot = read_diagnostics_snapshot_file(root, "telemetry-capture.json");
    report.external_telemetry_snapshot = read_diagnostics_snapshot_file(root, "external-telemetry-watcher.json");
    // With no finalize log found, the tail is left at its default.
    if (auto finalize_log = find_newest_finalize_log(root))
        report.finalize_log_tail = read_file_tail(*finalize_log, kFinalizeLogTailBytes);
    report.frontend_log_tail = read_file_tail(root / "logs" / "frontend.log", kLogTailBytes);
    // Without start diagnostics, the adapter list keeps its default.
    if (start_diagnostics)
        report.dxgi_adapters = start_diagnostics->adapter_identities;
    report.external_rounds_index_summary = summarize_rounds_index(root);

    // This is fixed text, while the architecture is asked of build_target_arch.
    report.target_os = "linux";
    report.target_arch = build_target_arch();
    return report;
}

} // namespace mz::diagnostics
