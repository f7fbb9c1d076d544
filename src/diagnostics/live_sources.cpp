// The commands over the running shell's states. Kept apart so that the rest of the library links
// without the capture coordinator.
#include "capture_coordinator/capture_coordinator.hpp"
#include "diagnostics/diagnostics.hpp"

namespace mz::diagnostics {

// Wires the live states into a DiagnosticsSources. Both callbacks capture the coordinator by
// reference and query it only when they are invoked, so the coordinator must outlive the returned
// sources. The data root, by contrast, is read once, here. The raw-input and window-capture
// pointers borrow the caller's objects.
DiagnosticsSources diagnostics_sources(capture_coordinator::CaptureCoordinatorState& coordinator,
    raw_input::RawInputState& raw_input, Guarded<window_capture::WindowCaptureState>& window_capture)
{
    DiagnosticsSources sources;
    sources.coordinator_status = [&coordinator] { return capture_coordinator::capture_coordinator_status(coordinator); };
    sources.data_root = capture_coordinator::coordinator_data_root(coordinator);
    sources.window_capture = &window_capture;
    sources.raw_input = &raw_input;
    sources.status_events = [&coordinator] { return capture_coordinator::capture_status_for_diagnostics(coordinator); };
    return sources;
}

std::expected<std::string, std::string> desktop_export_capture_diagnostics(std::string_view path,
    const DiagnosticsEnvironment& env, capture_coordinator::CaptureCoordinatorState& coordinator,
    raw_input::RawInputState& raw_input, Guarded<window_capture::WindowCaptureState>& window_capture)
{
    // The sources are a temporary that lives until the source-based export returns, so the
    // borrowed states need only last for this call.
    return desktop_export_capture_diagnostics(path, env, diagnostics_sources(coordinator, raw_input, window_capture));
}

std::expected<std::string, std::string> desktop_collect_capture_diagnostics(const DiagnosticsEnvironment& env,
    capture_coordinator::CaptureCoordinatorState& coordinator, raw_input::RawInputState& raw_input,
    Guarded<window_capture::WindowCaptureState>& window_capture)
{
    // The same as the export overload: the sources are built on the spot and passed to the
    // source-based collector.
    return desktop_collect_capture_diagnostics(env, diagnostics_sources(coordinator, raw_input, window_capture));
}

} // namespace mz::diagnostics
