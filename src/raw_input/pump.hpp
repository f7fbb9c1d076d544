#pragma once
// The raw-input pump (thread "mirelo-zandit-raw-input"): reads raw mouse events, keeps them only while
// the game runs, stamps them with a UTC millisecond time that never goes backwards, turns them into
// points (summed motion per stamp, one point per button change) and sends them to the snapshot worker
// in order with snapshot requests and flushes.
//
// RawInputPump holds one pump's whole context; nothing is published process-wide, so a pump left
// running after its stop deadline can never disturb a newer one. Everything but the wake cell is
// used on the pump thread only.
#include "lib/channel.hpp"
#include "lib/log_throttle.hpp"
#include "platform/processes/processes.hpp"
#include "platform/raw_input/raw_input.hpp"
#include "raw_input/raw_point.hpp"
#include "raw_input/telemetry.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace mz::raw_input {

// Where the state finds the running pump's waker (the peer of the pump's thread id). Set once the
// pump's source is open, cleared by its teardown. Thread-safe.
class PumpWakeCell {
public:
    void set(std::shared_ptr<platform::RawInputWaker> waker);
    // Wakes the pump from its wait when it has published a waker; otherwise does nothing.
    void wake();

private:
    std::mutex m_mutex;
    std::shared_ptr<platform::RawInputWaker> m_waker; // guarded by m_mutex
};

using StartupReply = std::expected<void, std::string>;

// A start-up failure line is written at most once in this time.
inline constexpr std::uint64_t kPumpFailureLogIntervalNs = 30'000'000'000;

struct PumpArgs {
    std::shared_ptr<std::atomic<bool>> stop;
    Sender<RawInputMessage> points;
    Receiver<Sender<SnapshotReply>> requests;
    TelemetryRef telemetry;
    Sender<StartupReply> startup;
    std::shared_ptr<PumpWakeCell> wake_cell;
    platform::RawInputBackend* backend = nullptr;
    platform::ProcessLister* processes = nullptr;
    // Shared by every start attempt: a failed registration is retried each monitor tick.
    std::shared_ptr<LogThrottle> failure_log = std::make_shared<LogThrottle>(kPumpFailureLogIntervalNs);
};

inline constexpr std::chrono::milliseconds kPumpWait { 250 };
inline constexpr std::uint64_t kScanIntervalNs = 500'000'000;

class RawInputPump {
public:
    explicit RawInputPump(PumpArgs args);
    ~RawInputPump();

    // Opens the source and reports on the start-up queue. False when the pump must end.
    bool start_up();
    // One pass of the loop: a pending snapshot request, queued input, a due process scan, then a wait
    // of up to `wait` for input or a wake.
    void run_pass(std::chrono::milliseconds wait = kPumpWait);
    bool stop_requested() const { return m_args.stop->load(); }
    // Sends the pending motion and a Flush, removes the selection and closes the point queue.
    void teardown();

    // The handling of one raw input item (the window procedure's work).
    void handle_input(const platform::RawInputItem& item);

private:
    void scan_processes();
    void enqueue_pending_point();
    void apply_buttons(std::int64_t stamp, std::uint16_t flags);

    PumpArgs m_args;
    RawInputTelemetry& m_telemetry;
    std::unique_ptr<platform::RawInputSource> m_source;
    bool m_torn_down = false;
    std::uint64_t m_last_scan_ns = 0;

    std::optional<RawPoint> m_pending_point;
    std::optional<std::int64_t> m_overflow_marker;
    std::optional<std::int64_t> m_last_event_stamp_ms;
    std::uint32_t m_button_state = 0;
    bool m_kovaak_present = false;
    bool m_probe_failure_reported = false;
};

// The thread body: joins the "Capture" scheduling task, then runs the pump until the stop flag is set.
void raw_input_pump(PumpArgs args);

} // namespace mz::raw_input
