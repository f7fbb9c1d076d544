#pragma once
// The capture coordinator: switches capture on and off (the choice survives launches), follows the
// KovaaK's game by itself while on (a monitor thread ticks every 500 ms), and serves the loopback
// capture-control protocol through which the local runtime asks for status, replay exports, raw-input
// snapshots and session releases.
//
//   auto coordinator = create_capture_coordinator(data_root, raw_input, window_capture);   // setup
//   restore_capture_enabled(coordinator);
//   auto endpoint = capture_control_endpoint(*coordinator);     // handed to the runtime supervision
//   set_capture_enabled(*coordinator, true);                    // desktop_capture_coordinator_set_enabled
//   enable_capture_unless_turned_off(*coordinator);             // the same with {"automatic":true}
//   capture_coordinator_status(*coordinator);                   // desktop_capture_coordinator_status
//   shutdown_capture_coordinator(*coordinator);                 // stop sequence; harmless twice
//
// Every function is thread-safe. Lock order: no coordinator lock is held while raw input's or window
// capture's lock is taken (the rebuild's timestamp aside); the native log's lock is innermost.
#include "raw_input/raw_input.hpp"
#include "records/coordinator_status.hpp"
#include "window_capture/window_capture.hpp"

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace mz::platform {
class Clock;
class ProcessLister;
class WindowLister;
} // namespace mz::platform

namespace mz::capture_coordinator {

// What the coordinator reaches of the system, and its periods. Null members mean the real ones.
struct CoordinatorEnvironment {
    const platform::Clock* clock = nullptr;
    platform::ProcessLister* processes = nullptr;
    platform::WindowLister* windows = nullptr;
    std::chrono::milliseconds tick_period { 500 };
    // The control server's waits (tests shorten them).
    std::chrono::milliseconds read_timeout { 5000 };
    std::chrono::milliseconds connection_deadline { 65000 };
    // A connection's first line must be whole this long after its accept; while it has not shown the
    // secret, so must each later line after the previous answer.
    std::chrono::milliseconds first_line_budget { 5000 };
    // Every later line must be whole this long after its first byte.
    std::chrono::milliseconds line_deadline { 30000 };
    // An authenticated connection with no line begun for this long is closed.
    std::chrono::milliseconds idle_limit { 120000 };
    // Bind address of the control server ("127.0.0.1" unless a test forces a bind failure).
    std::string bind_host = "127.0.0.1";
};

class CaptureCoordinatorState;
using SharedCoordinator = std::shared_ptr<CaptureCoordinatorState>;

struct CaptureControlEndpoint {
    std::string address; // "127.0.0.1:<port>"
    std::string secret; // 64 lower-case hex; never logged
};

// Never fails: a data-root or control-server problem is logged and recorded.
SharedCoordinator create_capture_coordinator(std::filesystem::path data_root, raw_input::RawInputStateRef raw_input,
    window_capture::SharedWindowCaptureState window_capture, CoordinatorEnvironment environment = {});

// Reads capture-enabled.json and switches capture on when it says so.
void restore_capture_enabled(const SharedCoordinator& coordinator);

// The status copy; never fails (a broken lock gives the unavailable status).
records::CaptureCoordinatorStatus capture_coordinator_status(CaptureCoordinatorState& state);

// Switches capture on (monitor started once, choice persisted) or off (raw input and window capture
// stopped, choice persisted). Returns the status after the change or an English error text.
std::expected<records::CaptureCoordinatorStatus, std::string> set_capture_enabled(CaptureCoordinatorState& state, bool enabled);

// The automatic switch-on of the UI's start-up: does nothing while capture-enabled.json says the user
// turned capture off, so that choice lasts until the user switches capture on again; otherwise as
// set_capture_enabled(state, true).
std::expected<records::CaptureCoordinatorStatus, std::string> enable_capture_unless_turned_off(CaptureCoordinatorState& state);

// The ring of recent status changes, oldest first (empty with a broken lock).
std::vector<records::CaptureStatusEvent> capture_status_for_diagnostics(CaptureCoordinatorState& state);

// "capture_control_bind_failed" once the control server failed to start.
std::optional<std::string> control_failure_code(CaptureCoordinatorState& state);

// "capture control state is unavailable" / "capture control server is unavailable" on failure.
std::expected<CaptureControlEndpoint, std::string> capture_control_endpoint(CaptureCoordinatorState& state);

// Stops the control server (5 s accept join, connections until 65 s) and the monitor (80 s).
void shutdown_capture_coordinator(CaptureCoordinatorState& state);

const std::filesystem::path& coordinator_data_root(const CaptureCoordinatorState& state);

// Stores a new status (logging a phase change and recording an event when anything differs).
void publish_capture_status(CaptureCoordinatorState& state, records::CaptureCoordinatorStatus status);

// One monitor tick, for tests that drive the monitor by hand.
void capture_monitor_tick_for_test(CaptureCoordinatorState& state);

} // namespace mz::capture_coordinator
