/*
 * Keeps one pair of runtime children running in the background and tells callers how to reach it.
 * start_runtime_supervisor shares one RuntimeSupervisor between a start thread, which makes the
 * first restart_runtime call, and a monitor thread, which every monitor_period calls
 * runtime_monitor_pass. That pass restarts the pair after a child exits, or restores the restart
 * budget after a stable run. restart_runtime spends at most kRestartBudget counted attempts before
 * it sets the terminal error, and desktop_runtime_connection reports either the stored pair or
 * that error. shutdown_runtime sets shutting_down, waits until attempts_under_way is zero, then
 * releases the pair, so no start can store a pair after it.
 */
#include "runtime/supervisor.hpp"

#include "lib/named_thread.hpp"
#include "lib/native_log.hpp"
#include "platform/clock/clock.hpp"
#include "platform/random/random.hpp"
#include "runtime/spawn_pair.hpp"

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <thread>

namespace mz::runtime {

RuntimeSupervisor::RuntimeSupervisor(RuntimeLaunchConfig config_, std::filesystem::path data_root_,
    std::optional<CaptureControlEndpoint> endpoint_, RuntimeEnvironment environment)
    : config(std::move(config_))
    , data_root(std::move(data_root_))
    , endpoint(std::move(endpoint_))
    , launcher(environment.launcher ? *environment.launcher : platform::system_process_launcher())
    , clock(environment.clock ? *environment.clock : platform::system_clock())
    , random(environment.random ? *environment.random : platform::system_random())
    , timings(environment.timings)
{
}

// Logs the reason even when the terminal lock yields nothing, then stores text such as "local
// runtime is unavailable after 3 restart attempts: " followed by the reason. restart_runtime calls
// it with the counter lock held, which the lock order allows.
void enter_terminal_state(RuntimeSupervisor& supervisor, const std::string& reason)
{
    log_line("[desktop-runtime] terminal: " + reason);
    auto terminal = supervisor.terminal_error.lock();
    if (!terminal)
        return;
    **terminal = "local runtime is unavailable after " + std::to_string(kRestartBudget) + " restart attempts: " + reason;
}

namespace {

// Ends the count of one start attempt once everything it started is stored or stopped.
struct AttemptUnderWay {
    RuntimeSupervisor& supervisor;
    explicit AttemptUnderWay(RuntimeSupervisor& s)
        : supervisor(s)
    {
    }
    AttemptUnderWay(const AttemptUnderWay&) = delete;
    AttemptUnderWay& operator=(const AttemptUnderWay&) = delete;
    // Runs on every way out of an attempt, early returns included, so shutdown_runtime's wait for
    // attempts_under_way to reach zero is woken; the notify comes after the lock is released.
    ~AttemptUnderWay()
    {
        {
            std::lock_guard lock(supervisor.attempt_mutex);
            --supervisor.attempts_under_way;
        }
        supervisor.attempt_changed.notify_all();
    }
};

} // namespace

void restart_runtime(RuntimeSupervisor& supervisor, std::string reason)
{
    if (supervisor.shutting_down.load())
        return;
    if (auto slot = supervisor.pair.lock())
        (**slot).reset(); // stops both children while the lock is held

    for (;;) {
        std::uint8_t attempt;
        {
            // Only restore_restart_budget sets the counter back to 0. With kRestartBudget 3, a
            // start that succeeds on attempt 3 leaves the counter at 3, so a crash before the
            // stable time enters the terminal state at once with only the crash reason.
            auto counter = supervisor.attempts.lock();
            if (!counter)
                return;
            if (**counter >= kRestartBudget) {
                enter_terminal_state(supervisor, reason);
                return;
            }
            attempt = ++**counter;
        }

        // The pause ends early at shutdown; the attempt is counted under the same lock as the flag, so
        // shutdown either prevents it or waits for it.
        {
            std::unique_lock lock(supervisor.attempt_mutex);
            supervisor.attempt_changed.wait_for(lock, supervisor.timings.restart_pause,
                [&] { return supervisor.shutting_down.load(); });
            if (supervisor.shutting_down.load())
                return;
            ++supervisor.attempts_under_way;
        }
        AttemptUnderWay under_way { supervisor };

        SpawnSettings settings {
            .launcher = supervisor.launcher,
            .random = supervisor.random,
            .readiness_timeout = supervisor.timings.readiness_timeout,
            .stop = StopTimings { supervisor.timings.stop_grace, supervisor.timings.stop_poll },
            .cancel = &supervisor.shutting_down,
        };
        // Runs with no supervisor lock held; on failure its children are already stopped, so the
        // next attempt starts clean.
        auto started = spawn_runtime_pair(supervisor.config, supervisor.data_root, supervisor.endpoint, settings);
        if (!started && supervisor.shutting_down.load())
            return; // the attempt was given up and its children stopped
        if (!started) {
            // Reasons build up: after two failures the text reads "runtime startup; restart
            // attempt 1 failed: A; restart attempt 2 failed: B".
            reason += "; restart attempt " + std::to_string(attempt) + " failed: " + started.error();
            if (attempt >= kRestartBudget) {
                enter_terminal_state(supervisor, reason);
                return;
            }
            continue;
        }

        auto fresh = std::move(*started);
        if (supervisor.shutting_down.load())
            return; // `fresh` goes here: both children are stopped
        if (auto start_time = supervisor.start_time.lock())
            **start_time = supervisor.clock.monotonic_ns();
        auto slot = supervisor.pair.lock();
        // Checked again under the lock: shutdown sets the flag before it empties the slot, so a pair
        // stored now could otherwise outlive it.
        if (!slot || supervisor.shutting_down.load())
            return;
        auto previous = std::exchange(**slot, std::move(fresh));
        previous.reset();
        return;
    }
}

void restore_restart_budget(RuntimeSupervisor& supervisor)
{
    {
        auto slot = supervisor.pair.lock();
        if (!slot || !**slot)
            return;
    }
    auto counter = supervisor.attempts.lock();
    if (!counter || **counter == 0)
        return;
    std::optional<std::uint64_t> elapsed_ns;
    {
        auto start_time = supervisor.start_time.lock();
        if (!start_time)
            return;
        // An unset start time leaves elapsed_ns empty and the counter as it is. With stable_after
        // of 60 s, stable_ns is 60'000'000'000, so a pair started 59 s ago keeps the counter and
        // one started 61 s ago resets it.
        if (**start_time)
            elapsed_ns = supervisor.clock.monotonic_ns() - ***start_time;
    }
    auto stable_ns = std::uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(supervisor.timings.stable_after).count());
    if (elapsed_ns && *elapsed_ns >= stable_ns) {
        **counter = 0;
        log_line("[desktop-runtime] backend stable for " + std::to_string(supervisor.timings.stable_after.count())
            + "s; restart budget restored");
    }
}

void runtime_monitor_pass(RuntimeSupervisor& supervisor)
{
    std::optional<std::string> reason;
    // The pair lock ends with this statement, before restart_runtime takes it again.
    if (auto slot = supervisor.pair.lock(); slot && **slot)
        reason = runtime_pair_exit_reason(***slot);
    if (reason)
        restart_runtime(supervisor, std::move(*reason));
    else
        restore_restart_budget(supervisor);
}

std::string desktop_runtime_connection_json(const DesktopRuntimeConnection& connection)
{
    // ordered_json keeps insertion order, so the compact text lists baseUrl, token, then
    // sidecarUrl.
    nlohmann::ordered_json value;
    value["baseUrl"] = connection.base_url;
    value["token"] = connection.token;
    value["sidecarUrl"] = connection.sidecar_url;
    return value.dump();
}

namespace {

void spawn_supervisor_thread(std::string name, std::function<void()> body)
{
    auto thread = spawn_named_thread(std::move(name), std::move(body));
    if (!thread) {
        log_line("failed to spawn thread: " + thread.error());
        // Without its threads the supervisor can neither start nor watch the runtime, so the
        // program ends instead.
        std::abort();
    }
    thread->detach();
}

} // namespace

RuntimeState start_runtime_supervisor(RuntimeLaunchConfig config, std::filesystem::path data_root,
    std::optional<CaptureControlEndpoint> endpoint, RuntimeEnvironment environment)
{
    if (endpoint)
        register_log_secret(endpoint->secret);
    auto state = std::make_shared<RuntimeSupervisor>(std::move(config), std::move(data_root), std::move(endpoint), environment);
    // Each lambda holds the shared state, so the supervisor lives as long as either detached
    // thread runs.
    spawn_supervisor_thread("desktop-runtime-start", [state] { restart_runtime(*state, "runtime startup"); });
    spawn_supervisor_thread("desktop-runtime-monitor", [state] {
        for (;;) {
            // Shutdown is noticed after at most one sleep, and the pass is skipped once the flag
            // is set.
            std::this_thread::sleep_for(state->timings.monitor_period);
            if (state->shutting_down.load())
                return;
            runtime_monitor_pass(*state);
        }
    });
    return state;
}

std::expected<DesktopRuntimeConnection, std::string> desktop_runtime_connection(const RuntimeState& state)
{
    {
        auto slot = state->pair.lock();
        if (!slot)
            return std::unexpected("runtime.failed");
        // A pair whose child has exited counts as absent: callers see runtime.starting until the
        // monitor restarts it, and runtime.failed once the terminal error is set.
        if (auto& pair = **slot; pair && !runtime_pair_exit_reason(*pair))
            return DesktopRuntimeConnection { pair->base_url, pair->token, pair->sidecar_url };
    }
    auto terminal = state->terminal_error.lock();
    if (!terminal || **terminal)
        return std::unexpected("runtime.failed");
    return std::unexpected("runtime.starting");
}

void shutdown_runtime(const RuntimeState& state)
{
    {
        // An attempt under way sees the flag within a poll and stops its children (orderly, then forced
        // after the grace time); the program must not end before they are gone.
        std::unique_lock lock(state->attempt_mutex);
        // The flag changes under attempt_mutex, so restart_runtime either sees it before counting
        // an attempt or has already counted one that this wait covers; a repeated call finds none
        // left.
        state->shutting_down.exchange(true);
        state->attempt_changed.notify_all();
        state->attempt_changed.wait(lock, [&] { return state->attempts_under_way == 0; });
    }
    if (auto slot = state->pair.lock())
        (**slot).reset();
}

bool runtime_shutting_down(const RuntimeState& state)
{
    return state->shutting_down.load();
}

} // namespace mz::runtime
