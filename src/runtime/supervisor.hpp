#pragma once
// The supervisor's state and steps. Internal to the runtime folder and its tests.
//
// Lock order: the counter's lock may be held while taking the terminal lock or the start-time lock; the
// pair lock is never held together with another lock of the supervisor. No lock is held while a pair
// starts or during the pause before a start; the attempt mutex is taken alone. Releasing a pair (stopping both children) happens
// under the pair lock, so readers of the pair wait until the children are gone.
#include "lib/guarded.hpp"
#include "runtime/process_pair.hpp"
#include "runtime/runtime.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace mz::runtime {

class RuntimeSupervisor {
public:
    RuntimeSupervisor(RuntimeLaunchConfig config, std::filesystem::path data_root, std::optional<CaptureControlEndpoint> endpoint,
        RuntimeEnvironment environment);

    const RuntimeLaunchConfig config;
    const std::filesystem::path data_root;
    const std::optional<CaptureControlEndpoint> endpoint;
    platform::ProcessLauncher& launcher;
    platform::Clock& clock;
    platform::RandomSource& random;
    const RuntimeTimings timings;

    Guarded<std::unique_ptr<RuntimeProcessPair>> pair; // empty while starting, terminal or stopped
    Guarded<std::optional<std::uint64_t>> start_time; // monotonic ns of the last successful start
    Guarded<std::optional<std::string>> terminal_error; // set once the budget is spent
    Guarded<std::uint8_t> attempts { std::uint8_t(0) }; // start attempts in the current budget
    std::atomic<bool> shutting_down { false };

    // Start attempts under way. Shutdown sets the flag under this mutex and waits until none is left:
    // an attempt in its pause or readiness wait sees the flag at once and stops what it started, so the
    // program never ends with a half-started child behind it.
    std::mutex attempt_mutex;
    std::condition_variable attempt_changed;
    int attempts_under_way = 0; // guarded by attempt_mutex
};

inline constexpr std::uint8_t kRestartBudget = 3;

// Releases the stored pair, then makes start attempts (each after the pause) until one succeeds, the
// budget is spent (terminal state) or shutdown begins.
void restart_runtime(RuntimeSupervisor& supervisor, std::string reason);
void enter_terminal_state(RuntimeSupervisor& supervisor, const std::string& reason);
// Sets the counter back to 0 once a stored pair has run for the stability time.
void restore_restart_budget(RuntimeSupervisor& supervisor);
// One pass of the monitor: restart on a child's exit, else check the budget.
void runtime_monitor_pass(RuntimeSupervisor& supervisor);

} // namespace mz::runtime
