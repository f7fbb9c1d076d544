#pragma once
// Capture diagnostics: one versioned report ("capture_diagnostics.v11") of the whole shell at one
// moment, collected from the live subsystems and from the companion programs' files under the data
// root, and the two desktop commands that hand it to the web UI.
//
//   DiagnosticsEnvironment env { .app_version = "1.4.0" };
//   desktop_collect_capture_diagnostics(env, coordinator, raw_input, window_capture);  // compact JSON text
//   desktop_export_capture_diagnostics(" /home/me/diag.json\n", env, ...);             // "/home/me/diag.json"
//
// Both commands run on the caller's thread, keep nothing between calls and write no log line. The
// collection takes one subsystem lock at a time, in this order: coordinator status, window capture,
// raw input, coordinator event ring; it holds none while it reads files. It only reads: nothing under
// the data root is created, changed or removed. The finished text never carries the desktop token,
// the capture-control secret or a `desktop_token=` value: they read "[REDACTED]".
#include "diagnostics/host_facts.hpp"
#include "diagnostics/report.hpp"
#include "lib/guarded.hpp"
#include "window_capture/window_capture.hpp"

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace mz::platform {
class Clock;
class FileOps;
} // namespace mz::platform

namespace mz::raw_input {
class RawInputState;
}

namespace mz::capture_coordinator {
class CaptureCoordinatorState;
}

namespace mz::diagnostics {

// What the collection takes from outside the live states. Null members mean the real ones.
struct DiagnosticsEnvironment {
    std::string app_version; // semantic version text ("1.4.0-beta.1+build.7")
    HostFacts* host = nullptr;
    const platform::Clock* clock = nullptr;
    platform::FileOps* file_ops = nullptr; // for the export's atomic write
};

// The live subsystems the collection reads. The functions take and release their own locks.
struct DiagnosticsSources {
    std::function<records::CaptureCoordinatorStatus()> coordinator_status; // never fails
    std::filesystem::path data_root;
    Guarded<window_capture::WindowCaptureState>* window_capture = nullptr;
    raw_input::RawInputState* raw_input = nullptr;
    std::function<std::vector<records::CaptureStatusEvent>()> status_events; // oldest first
};

// The sources of the running shell: the coordinator's status, data root and event ring.
DiagnosticsSources diagnostics_sources(capture_coordinator::CaptureCoordinatorState& coordinator,
    raw_input::RawInputState& raw_input, Guarded<window_capture::WindowCaptureState>& window_capture);

// Gathers every member of the report. The one failure: "window capture state is unavailable" when the
// window-capture lock is broken (then nothing else is read). A broken raw-input lock gives a fallback
// raw-input status instead of stopping the program.
std::expected<CaptureDiagnosticsReport, std::string> collect_diagnostics_snapshot(const DiagnosticsEnvironment& env,
    const DiagnosticsSources& sources);

// Writes the pretty report to the trimmed absolute path, replacing a file there whole. Answers the
// trimmed path, or "diag.path_not_absolute" (nothing collected), the collection's error,
// "diag.serialize_failed" or "diag.write_failed" (no folder is created).
std::expected<std::string, std::string> desktop_export_capture_diagnostics(std::string_view path,
    const DiagnosticsEnvironment& env, const DiagnosticsSources& sources);
std::expected<std::string, std::string> desktop_export_capture_diagnostics(std::string_view path,
    const DiagnosticsEnvironment& env, capture_coordinator::CaptureCoordinatorState& coordinator,
    raw_input::RawInputState& raw_input, Guarded<window_capture::WindowCaptureState>& window_capture);

// The compact report text, or the collection's error / "diag.serialize_failed".
std::expected<std::string, std::string> desktop_collect_capture_diagnostics(const DiagnosticsEnvironment& env,
    const DiagnosticsSources& sources);
std::expected<std::string, std::string> desktop_collect_capture_diagnostics(const DiagnosticsEnvironment& env,
    capture_coordinator::CaptureCoordinatorState& coordinator, raw_input::RawInputState& raw_input,
    Guarded<window_capture::WindowCaptureState>& window_capture);

// The report text with every registered secret and `desktop_token=` value inside its strings replaced
// by "[REDACTED]"; the JSON stays well formed.
std::string redact_report_text(std::string_view json);

} // namespace mz::diagnostics
