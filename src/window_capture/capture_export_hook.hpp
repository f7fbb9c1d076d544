#pragma once
// The capture worker's hook for replay exports. The worker owns the encoder and its replay store; its
// export intake thread offers each queued export command to the export server as it arrives, which
// builds the export input and runs the mux thread. The clip export path defines ExportCommand and
// provides the server.
#include "records/clock_anchor.hpp"
#include "window_capture/capture_telemetry.hpp"

#include <cstdint>
#include <functional>
#include <memory>

namespace mz::window_capture {

class CaptureEncoder;

// An export request queued to the capture worker (window on the capture clock, output path, reply).
struct ExportCommand;
// Commands travel by shared reference so the worker can carry them without knowing their contents.
using ExportCommandPtr = std::shared_ptr<ExportCommand>;

// What the worker lends the export server for one command.
struct ExportServeContext {
    const CaptureEncoder* encoder = nullptr; // null when the worker has no encoder
    std::uint32_t encode_width = 0;
    std::uint32_t encode_height = 0;
    const records::CaptureClockAnchor* clock_anchor = nullptr;
    SharedTelemetry telemetry;
};

// One per capture worker; every call comes from one thread at a time (the export intake while the
// capture runs, the worker at teardown once the intake is joined).
class CaptureExportServer {
public:
    virtual ~CaptureExportServer() = default;
    // Loop step: joins mux threads that have finished.
    virtual void reap_finished() = 0;
    // Loop step: answers or starts one command (busy reject, input build, mux spawn). Must not wait.
    virtual void serve(ExportCommandPtr command, const ExportServeContext& context) = 0;
    // Teardown: waits, without a limit, for a running mux thread so its export still answers.
    virtual void wait_for_running() = 0;
};

// Makes the server of one worker. Empty: commands are released unanswered (their reply channel closes).
using ExportServerFactory = std::function<std::unique_ptr<CaptureExportServer>()>;

} // namespace mz::window_capture
