#pragma once
// Local runtime supervision: starts the two companion programs (the local analysis runtime and the coach
// sidecar), watches them, restarts the pair within a budget, tells the web UI where they listen, and
// stops them when the shell closes.
//
//   auto layout = resolve_packaged_runtime_layout(resource_dir);
//   RuntimeState state = start_runtime_supervisor(layout, data_root, endpoint);   // returns at once
//   auto connection = desktop_runtime_connection(state);  // or "runtime.starting" / "runtime.failed"
//   shutdown_runtime(state);                               // first step of the stop sequence
#include "platform/child_process/child_process.hpp"

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace mz::platform {
class Clock;
class RandomSource;
} // namespace mz::platform

namespace mz::runtime {

// Where the companion programs are and how they are started; fixed for the run.
struct RuntimeLaunchConfig {
    std::filesystem::path working_directory; // the "runtime" folder of the resources
    std::filesystem::path runtime_program;
    std::vector<std::string> runtime_arguments;
    std::filesystem::path sidecar_program;
    std::vector<std::string> sidecar_arguments;
    std::optional<std::filesystem::path> resource_root;
};

// The capture-control server's address and per-launch secret, as the local runtime is told them.
struct CaptureControlEndpoint {
    std::string address; // "127.0.0.1:<port>"
    std::string secret; // 64 lower-case hex characters
};

// The answer of desktop_runtime_connection.
struct DesktopRuntimeConnection {
    std::string base_url;
    std::string token;
    std::string sidecar_url;
};

// {"baseUrl":…,"token":…,"sidecarUrl":…}, compact, keys in that order.
std::string desktop_runtime_connection_json(const DesktopRuntimeConnection& connection);

// Durations of the supervision; tests shorten them.
struct RuntimeTimings {
    std::chrono::milliseconds readiness_timeout { 45'000 };
    std::chrono::milliseconds restart_pause { 500 };
    std::chrono::milliseconds monitor_period { 250 };
    std::chrono::seconds stable_after { 300 };
    std::chrono::milliseconds stop_grace { 800 };
    std::chrono::milliseconds stop_poll { 20 };
};

// What the supervision runs on; null members mean the system's own.
struct RuntimeEnvironment {
    platform::ProcessLauncher* launcher = nullptr;
    platform::Clock* clock = nullptr; // start time and the stability check
    platform::RandomSource* random = nullptr;
    RuntimeTimings timings {};
};

class RuntimeSupervisor;
// The managed state: shared by the setup, the start-up thread and the monitor thread.
using RuntimeState = std::shared_ptr<RuntimeSupervisor>;

// Checks the packaged programs, the knowledge folder and the coach prompt under `resource_dir`/runtime,
// logging one line per missing item; never fails. An empty path gives relative paths.
RuntimeLaunchConfig resolve_packaged_runtime_layout(const std::filesystem::path& resource_dir);

// Starts the supervision: a start-up thread makes the first start while a monitor thread watches the
// pair every 250 ms. Returns at once. Failure to create either thread ends the process.
RuntimeState start_runtime_supervisor(RuntimeLaunchConfig config, std::filesystem::path data_root,
    std::optional<CaptureControlEndpoint> endpoint, RuntimeEnvironment environment = {});

// The running pair's addresses and token; "runtime.starting" while (re)starting, "runtime.failed" once
// the restart budget is spent or the state is broken. Thread-safe; changes nothing.
std::expected<DesktopRuntimeConnection, std::string> desktop_runtime_connection(const RuntimeState& state);

// Sets the shutting-down flag, waits until a start attempt under way has stopped what it started (it
// gives up its pause or readiness wait at once), then stops both children of the running pair in
// parallel and waits for them. Returns within about the stop's grace time plus a kill. A second call
// only sets the flag again. Thread-safe.
void shutdown_runtime(const RuntimeState& state);

// The shutting-down flag; lock-free.
bool runtime_shutting_down(const RuntimeState& state);

} // namespace mz::runtime
