#include "raw_input/raw_input.hpp"

#include "lib/guarded.hpp"
#include "lib/named_thread.hpp"
#include "lib/native_log.hpp"
#include "platform/clock/clock.hpp"
#include "platform/fs/file_ops.hpp"
#include "platform/processes/processes.hpp"
#include "platform/raw_input/raw_input.hpp"
#include "raw_input/pump.hpp"
#include "raw_input/snapshot_worker.hpp"
#include "raw_input/telemetry.hpp"

#include <cstdlib>
#include <optional>

namespace mz::raw_input {
namespace {

constexpr const char* kPumpThreadName = "mirelo-zandit-raw-input";
constexpr const char* kWorkerThreadName = "mirelo-zandit-raw-input-snapshot";

struct RawInputWorkers {
    Sender<Sender<SnapshotReply>> snapshot_requests;
    std::shared_ptr<std::atomic<bool>> stop;
    std::shared_ptr<PumpWakeCell> wake_cell;
    JoinableThread pump_thread;
    JoinableThread worker_thread;
};

// "10s" for whole seconds, else "250ms".
std::string duration_text(std::chrono::milliseconds duration)
{
    if (duration.count() % 1000 == 0)
        return std::to_string(duration.count() / 1000) + "s";
    return std::to_string(duration.count()) + "ms";
}

} // namespace

struct RawInputFields {
    std::optional<RawInputWorkers> workers;
    TelemetryRef telemetry;
    bool enabled = false;
};

class RawInputState {
public:
    RawInputState(std::filesystem::path path, RawInputEnvironment environment)
        : m_path(std::move(path))
        , m_env(environment)
        , m_fields(RawInputFields { std::nullopt, std::make_shared<RawInputTelemetry>(*environment.clock), false })
    {
    }
    ~RawInputState() { (void)set_enabled(false); }

    std::expected<records::RawInputStatus, std::string> set_enabled(bool enabled)
    {
        auto fields = m_fields.lock();
        if (!fields)
            return std::unexpected(std::string("raw input state unavailable"));
        if (enabled && !(*fields)->enabled) {
            if (auto started = start(**fields); !started)
                return std::unexpected(started.error());
        } else if (!enabled && (*fields)->enabled) {
            stop(**fields);
        }
        return build_raw_input_status(*(*fields)->telemetry, (*fields)->enabled);
    }

    std::expected<records::RawSnapshotReceipt, std::string> request_snapshot()
    {
        const std::string unavailable = "raw_snapshot_unavailable";
        auto fields = m_fields.lock();
        if (!fields || !(*fields)->enabled || !(*fields)->workers)
            return std::unexpected(unavailable);
        auto& workers = *(*fields)->workers;
        auto [reply_tx, reply_rx] = make_channel<SnapshotReply>(1);
        if (auto queued = workers.snapshot_requests.try_send(std::move(reply_tx)); !queued)
            return std::unexpected(queued.error() == SendError::Full ? std::string("raw_snapshot_busy") : unavailable);
        workers.wake_cell->wake();
        auto reply = reply_rx.recv_for(m_env.snapshot_wait);
        switch (reply.status) {
        case RecvStatus::Value: return std::move(*reply.value);
        case RecvStatus::Closed: return std::unexpected(unavailable);
        case RecvStatus::Timeout: break;
        }
        return std::unexpected(std::string("raw_snapshot_timed_out"));
    }

    std::expected<records::RawInputStatus, Poisoned> status()
    {
        return m_fields.with_locked([](RawInputFields& fields) {
            return build_raw_input_status(*fields.telemetry, fields.enabled);
        });
    }

    const RawInputEnvironment& environment() const { return m_env; }
    void poison_for_test() { m_fields.poison_for_test(); }

private:
    std::expected<void, std::string> start(RawInputFields& fields)
    {
        // Threads of an earlier run that still hold the old block go on using it.
        fields.telemetry = std::make_shared<RawInputTelemetry>(*m_env.clock);
        auto stop = std::make_shared<std::atomic<bool>>(false);
        auto wake_cell = std::make_shared<PumpWakeCell>();
        auto [points_tx, points_rx] = make_channel<RawInputMessage>(kPointQueueCapacity);
        auto [requests_tx, requests_rx] = make_channel<Sender<SnapshotReply>>(1);

        // std::function needs a copyable body; the move-only queue ends travel in a shared box.
        auto worker_box = std::make_shared<Receiver<RawInputMessage>>(std::move(points_rx));
        auto worker = spawn_named_thread(kWorkerThreadName,
            [worker_box, path = m_path, telemetry = fields.telemetry, ops = m_env.file_ops] {
                raw_snapshot_worker(path, std::move(*worker_box), telemetry, *ops);
            });
        worker_box.reset();
        if (!worker)
            return std::unexpected("failed to start Raw Input snapshot worker: " + worker.error());

        auto [startup_tx, startup_rx] = make_channel<StartupReply>(1);
        auto pump_box = std::make_shared<PumpArgs>(PumpArgs { stop, std::move(points_tx), std::move(requests_rx),
            fields.telemetry, std::move(startup_tx), wake_cell, m_env.backend, m_env.processes, m_failure_log });
        auto pump = spawn_named_thread(kPumpThreadName, [pump_box] { raw_input_pump(std::move(*pump_box)); });
        // The worker, if the pump never started, ends by itself once the point queue has no sender.
        pump_box.reset();
        if (!pump)
            return std::unexpected("failed to start Raw Input thread: " + pump.error());

        auto answer = startup_rx.recv_for(m_env.startup_wait);
        if (answer.status == RecvStatus::Value && answer.value->has_value()) {
            fields.workers = RawInputWorkers { std::move(requests_tx), stop, wake_cell, std::move(*pump), std::move(*worker) };
            fields.enabled = true;
            return {};
        }
        if (answer.status == RecvStatus::Value) {
            pump->join();
            worker->join();
            return std::unexpected(answer.value->error());
        }
        stop->store(true);
        wake_cell->wake();
        pump->join();
        worker->join();
        return std::unexpected(std::string("Raw Input startup timed out"));
    }

    void stop(RawInputFields& fields)
    {
        if (auto workers = std::exchange(fields.workers, std::nullopt)) {
            workers->stop->store(true);
            workers->wake_cell->wake();
            auto deadline = duration_text(m_env.join_deadline);
            if (!join_with_deadline(std::move(workers->pump_thread), m_env.join_deadline))
                log_line("[raw-input] capture pump thread did not exit within " + deadline + "; detached");
            if (!join_with_deadline(std::move(workers->worker_thread), m_env.join_deadline))
                log_line("[raw-input] snapshot worker thread did not exit within " + deadline + "; detached");
        }
        fields.enabled = false;
    }

    const std::filesystem::path m_path;
    const RawInputEnvironment m_env;
    Guarded<RawInputFields> m_fields;
    // Outlives each start attempt, so a registration failure is not logged again on every retry.
    const std::shared_ptr<LogThrottle> m_failure_log = std::make_shared<LogThrottle>(kPumpFailureLogIntervalNs);
};

RawInputEnvironment system_raw_input_environment()
{
    RawInputEnvironment env;
    env.clock = &platform::system_clock();
    env.backend = &platform::system_raw_input_backend();
    env.processes = &platform::system_process_lister();
    env.file_ops = &platform::system_file_ops();
    return env;
}

RawInputStateRef new_raw_input_state(std::filesystem::path snapshot_path)
{
    return new_raw_input_state(std::move(snapshot_path), system_raw_input_environment());
}

RawInputStateRef new_raw_input_state(std::filesystem::path snapshot_path, RawInputEnvironment environment)
{
    auto defaults = system_raw_input_environment();
    if (!environment.clock)
        environment.clock = defaults.clock;
    if (!environment.backend)
        environment.backend = defaults.backend;
    if (!environment.processes)
        environment.processes = defaults.processes;
    if (!environment.file_ops)
        environment.file_ops = defaults.file_ops;
    return std::make_shared<RawInputState>(std::move(snapshot_path), environment);
}

std::expected<records::RawInputStatus, std::string> set_raw_input_enabled(RawInputState& state, bool enabled)
{
    return state.set_enabled(enabled);
}

std::expected<records::RawSnapshotReceipt, std::string> request_raw_snapshot(RawInputState& state)
{
    return state.request_snapshot();
}

std::expected<records::RawInputStatus, std::string> try_lock_raw_input_state(RawInputState& state)
{
    auto status = state.status();
    if (!status)
        return std::unexpected(std::string("raw input state poisoned"));
    return *status;
}

records::RawInputStatus lock_raw_input_state(RawInputState& state)
{
    auto status = try_lock_raw_input_state(state);
    if (!status) {
        log_line("[raw-input] " + status.error());
        std::abort();
    }
    return *status;
}

records::RawInputStatus raw_input_status_for_diagnostics(RawInputState& state)
{
    auto status = try_lock_raw_input_state(state);
    if (status)
        return *status;
    RawInputTelemetry fresh(*state.environment().clock);
    auto fallback = build_raw_input_status(fresh, false);
    fallback.snapshot_error = status.error();
    return fallback;
}

void poison_raw_input_state_for_test(RawInputState& state)
{
    state.poison_for_test();
}

} // namespace mz::raw_input
