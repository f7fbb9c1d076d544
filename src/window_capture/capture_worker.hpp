#pragma once
// The capture worker: the one thread that owns a running window capture. It opens the capture session
// (default device, or a retry on the enumerated adapters), checks the window size, selects the encoder,
// registers the frame handler, reports its start-up result once, then loops, frames to the encoder,
// until the stop flag is set; then it tears down in a fixed order. Given a recording target it selects
// no encoder: the frame handler reads frames back for the recording writer's thread instead, and
// exports are answered as unavailable. Export commands go to the export
// server on a thread of the worker's own (the export intake), so they never wait for an encode. It never
// takes the window-capture lock.
#include "lib/channel.hpp"
#include "lib/guarded.hpp"
#include "platform/capture/capture.hpp"
#include "records/clock_anchor.hpp"
#include "records/window_capture_status.hpp"
#include "window_capture/capture_encoder.hpp"
#include "window_capture/capture_export_hook.hpp"
#include "window_capture/capture_telemetry.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace mz::platform {
class Clock;
}

namespace mz::window_capture {

// Everything window capture reaches outside itself; production values come from
// system_capture_services(), tests pass fakes and short limits.
struct CaptureServices {
    platform::capture::CapturePlatform* platform = nullptr;
    EncoderSelector select_encoder;
    ExportServerFactory make_export_server; // may be empty
    EnvLookup env;
    const platform::Clock* clock = nullptr;
    std::chrono::nanoseconds startup_wait = std::chrono::seconds(5);
    std::chrono::nanoseconds startup_join = std::chrono::seconds(5);
    std::chrono::nanoseconds stop_join = std::chrono::seconds(65);
    std::chrono::milliseconds frame_wait = std::chrono::milliseconds(100);
    // The longest wait of a turn in which the encoder may not take a frame; a wake ends it sooner.
    std::chrono::milliseconds idle_wait = std::chrono::milliseconds(20);
};

// How a stop ends the worker's wait for a frame or its idle wait, so it is seen at once rather than after
// the wait or the next frame: the running capture puts its frame channel's waker here.
using WorkerWake = Guarded<ChannelWaker<PacedFrame>>;

// Success, or the start-up error text.
using StartupResult = std::expected<void, std::string>;

struct CaptureWorkerInputs {
    Sender<StartupResult> startup;
    Receiver<ExportCommandPtr> exports;
    std::shared_ptr<WorkerWake> wake; // may be null
    records::CaptureClockAnchor clock_anchor;
    SharedTelemetry telemetry;
    std::shared_ptr<std::atomic<bool>> stop_flag;
    SharedStartDiagnostics start_diagnostics;
    std::uint64_t start_generation = 0; // the start attempt this worker may record for
    platform::capture::WindowHandle window = 0;
    // An absolute .mp4 path: the recording mode (the window written straight into that file, no replay
    // encoder). start_window_capture never gives one.
    std::optional<std::filesystem::path> recording_target;
    CaptureServices services;
};

// The thread body: asks for the capture threads' scheduling (lower_thread_priority), then runs the
// worker. Its result is discarded.
void window_capture_thread_main(CaptureWorkerInputs inputs);

// Reads the switches, runs the session and records a start failure with its adapter lists.
StartupResult run_capture_worker(CaptureWorkerInputs& inputs);

// The adapter-retry rule: only a platform failure can retry. Strict: the code is invalid argument or
// invalid parameter, whatever the step. Wide: the step is the session or frame-pool creation.
bool should_retry_on_enumerated_adapters(const platform::capture::CaptureSessionError& error, bool strict);

// "luid:" + high + low, eight lower-case hex digits each.
std::string format_luid(const platform::capture::AdapterLuid& luid);

} // namespace mz::window_capture
