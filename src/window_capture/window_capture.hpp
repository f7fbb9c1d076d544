#pragma once
// Window capture: the public face the shell, the capture coordinator and the diagnostics use.
//
//   auto state = new_window_capture_state(32);                  // once, at setup
//   SharedWindowCaptureState shared = make_shared_window_capture_state(std::move(*state));
//   if (auto locked = shared->lock()) {                          // the window-capture lock
//       auto started = start_window_capture(**locked, window);   // status, or the error text
//       ...
//       stop_window_capture(**locked);                           // harmless without a worker
//   }
//
// Locking: every function taking a WindowCaptureState& expects the caller to hold the window-capture
// lock (take it after releasing the coordinator's own lock). Under it these functions take the
// telemetry, start-diagnostics and export-in-flight mutexes one at a time. Start holds the lock for up
// to about 10 s (5 s start-up wait, 5 s join after a failure), stop for up to 65 s. The capture worker
// and the frame handler never take it.
#include "lib/guarded.hpp"
#include "lib/named_thread.hpp"
#include "platform/capture/capture.hpp"
#include "records/clock_anchor.hpp"
#include "records/window_capture_status.hpp"
#include "window_capture/capture_telemetry.hpp"
#include "window_capture/capture_worker.hpp"

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace mz::window_capture {

// A running worker, as the state holds it.
struct CaptureWorkerHandle {
    Sender<ExportCommandPtr> export_sender; // capacity 1; queue_replay_export offers to it without waiting
    std::shared_ptr<WorkerWake> wake; // see wake_worker()
    std::shared_ptr<std::atomic<bool>> stop_flag;
    std::optional<JoinableThread> thread; // taken out when joined, so it is joined at most once
    std::chrono::nanoseconds drop_join = std::chrono::seconds(65);

    // Ends the worker's wait for a frame, so it looks at the stop flag now.
    void wake_worker() const;

    CaptureWorkerHandle() = default;
    CaptureWorkerHandle(const CaptureWorkerHandle&) = delete;
    CaptureWorkerHandle& operator=(const CaptureWorkerHandle&) = delete;
    // drop_capture_worker_handle: sets the stop flag and, if the thread was never taken out, joins it
    // within the same 65 s as a stop (a worker stuck past that is left detached, never waited on forever).
    ~CaptureWorkerHandle();
};

struct WindowCaptureState {
    std::unique_ptr<CaptureWorkerHandle> worker;
    // Replay exports in flight (kept by the export path; read by the coordinator).
    std::shared_ptr<Guarded<std::uint64_t>> export_in_flight;
    std::optional<records::CaptureClockAnchor> clock_anchor; // of the last successful start
    SharedTelemetry telemetry;
    SharedStartDiagnostics start_diagnostics; // the last failed start; emptied by a successful one
    bool enabled = false;
    bool recording = false; // always equal to enabled
    CaptureServices services;
};

using SharedWindowCaptureState = std::shared_ptr<Guarded<WindowCaptureState>>;
SharedWindowCaptureState make_shared_window_capture_state(WindowCaptureState state);

// A new idle state on the real platform and encoders; "frame queue capacity must be positive" for 0.
// Starts no thread.
std::expected<WindowCaptureState, std::string> new_window_capture_state(std::uint64_t frame_queue_capacity);
// The same with explicit services (tests).
std::expected<WindowCaptureState, std::string> new_window_capture_state(std::uint64_t frame_queue_capacity, CaptureServices services);
// The real platform, encoder selection, environment and clock.
CaptureServices system_capture_services();

// Starts capturing `window`; the status after the start, or the error text ("window capture is already
// enabled", the worker's start-up failure, "window capture startup timed out: ...").
std::expected<records::WindowCaptureStatus, std::string> start_window_capture(WindowCaptureState& state,
    platform::capture::WindowHandle window);

// The recording mode: the same start, with the window written straight into `target` (an absolute .mp4
// path in an existing folder) instead of the replay buffer; exports are answered as unavailable and stop
// finishes the file. Nothing in the shell asks for it. A target the writer cannot use fails the start
// with the writer's text and leaves no file.
std::expected<records::WindowCaptureStatus, std::string> start_window_capture_recording(WindowCaptureState& state,
    platform::capture::WindowHandle window, std::filesystem::path target);

// Stops the worker (65 s join, then detached with a log line) and clears enabled/recording. The status
// still describes the stopped capture. A second call is harmless.
records::WindowCaptureStatus stop_window_capture(WindowCaptureState& state);

// Body of desktop_window_capture_status: takes the lock; "window capture state is unavailable" when
// it is poisoned.
std::expected<records::WindowCaptureStatus, std::string> desktop_window_capture_status(Guarded<WindowCaptureState>& state);

// The 41-key status record. Changes nothing.
records::WindowCaptureStatus window_capture_status_snapshot(const WindowCaptureState& state);

// A copy of the last failed start's facts; none when there is none or its mutex is poisoned.
std::optional<CaptureStartDiagnostics> capture_start_diagnostics_snapshot(const WindowCaptureState& state);

// Whether the facts point at a missing or basic display driver: an adapter name naming the basic display
// adapter, or a failed start that skipped every adapter as software/no-driver.
bool gpu_driver_suspect(std::span<const std::string> adapter_names, const std::optional<CaptureStartDiagnostics>& diagnostics);

// What the coordinator asks before reporting and rebuilding.
bool resize_following_active(const WindowCaptureState& state);
bool capture_resize_unsupported(const WindowCaptureState& state);
bool export_in_flight(const WindowCaptureState& state); // true also when its mutex is poisoned

} // namespace mz::window_capture
