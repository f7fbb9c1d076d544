#include "raw_input/pump.hpp"

#include "lib/native_log.hpp"
#include "lib/thread_priority.hpp"

#include <array>
#include <string_view>

namespace mz::raw_input {
namespace {

constexpr std::array<std::string_view, 2> kGameImageNames = { "FPSAimTrainer-Win64-Shipping.exe", "FPSAimTrainer.exe" };

struct ButtonTransition {
    std::uint16_t flag;
    std::uint32_t bit;
    bool down;
};

// Applied in this order, so a press and a release in one event leave the later one in force.
constexpr std::array<ButtonTransition, 6> kTransitions = { {
    { platform::RawLeftDown, kLeftButton, true },
    { platform::RawLeftUp, kLeftButton, false },
    { platform::RawRightDown, kRightButton, true },
    { platform::RawRightUp, kRightButton, false },
    { platform::RawMiddleDown, kMiddleButton, true },
    { platform::RawMiddleUp, kMiddleButton, false },
} };

} // namespace

void PumpWakeCell::set(std::shared_ptr<platform::RawInputWaker> waker)
{
    std::lock_guard lock(m_mutex);
    m_waker = std::move(waker);
}

void PumpWakeCell::wake()
{
    std::lock_guard lock(m_mutex);
    if (m_waker)
        m_waker->wake();
}

RawInputPump::RawInputPump(PumpArgs args)
    : m_args(std::move(args))
    , m_telemetry(*m_args.telemetry)
{
}

RawInputPump::~RawInputPump()
{
    if (m_source && !m_torn_down)
        teardown();
}

bool RawInputPump::start_up()
{
    auto opened = m_args.backend->open();
    if (!opened) {
        const auto& error = opened.error();
        if (error.kind == platform::RawInputOpenError::Kind::Registration) {
            if (auto line = m_args.failure_log->admit("[raw-input] raw input registration failed: " + error.text,
                    m_telemetry.clock.monotonic_ns()))
                log_line(*line);
            record_raw_snapshot_error(m_telemetry, "raw_input_registration_failed", "raw_input_registration_failed");
            (void)m_args.startup.try_send(std::unexpected(std::string("raw_input_registration_failed")));
        } else {
            (void)m_args.startup.try_send(std::unexpected(error.text));
        }
        m_args.startup.reset();
        return false;
    }
    m_source = std::move(*opened);
    m_args.wake_cell->set(m_source->waker());
    m_telemetry.input_registered = true;
    // No scan has run yet: input is discarded until the first one, at least 500 ms from now.
    m_last_scan_ns = m_telemetry.clock.monotonic_ns();
    (void)m_args.startup.try_send(StartupReply {});
    m_args.startup.reset();
    return true;
}

void RawInputPump::run_pass(std::chrono::milliseconds wait)
{
    std::optional<Sender<SnapshotReply>> request;
    std::int64_t covered_through_ms = 0;
    if (auto taken = m_args.requests.try_recv(); taken.status == RecvStatus::Value) {
        request = std::move(*taken.value);
        covered_through_ms = raw_utc_stamp(m_telemetry);
    }

    m_source->drain([this](const platform::RawInputItem& item) { handle_input(item); });

    if (request) {
        enqueue_pending_point();
        Sender<SnapshotReply> reply = *request;
        auto passed = m_args.points.try_send(BarrierMessage { covered_through_ms, std::move(*request) });
        if (!passed) {
            auto code = passed.error() == SendError::Full ? "raw_snapshot_busy" : "raw_snapshot_unavailable";
            (void)reply.try_send(std::unexpected(std::string(code)));
        }
    }

    if (m_telemetry.clock.monotonic_ns() - m_last_scan_ns >= kScanIntervalNs)
        scan_processes();

    m_source->wait(wait);
}

void RawInputPump::scan_processes()
{
    bool was_present = m_kovaak_present;
    auto processes = m_args.processes->list();
    m_last_scan_ns = m_telemetry.clock.monotonic_ns();
    if (!processes) {
        m_kovaak_present = false;
        m_telemetry.probe_failures.fetch_add(1);
        m_telemetry.kovaak_process_present = false;
        if (!m_probe_failure_reported) {
            record_raw_snapshot_error(m_telemetry, "kovaak_process_probe_failed", "kovaak_process_probe_failed");
            m_probe_failure_reported = true;
        }
    } else {
        bool found = false;
        for (const auto& process : *processes) {
            for (auto wanted : kGameImageNames)
                found = found || platform::process_name_matches(process.name, wanted);
            if (found)
                break;
        }
        m_kovaak_present = found;
        m_probe_failure_reported = false;
        fetch_max(m_telemetry.last_probe_ok_at_ms, raw_utc_stamp(m_telemetry));
        clear_raw_health_error(m_telemetry);
        m_telemetry.kovaak_process_present = found;
    }
    if (was_present && !m_kovaak_present) {
        enqueue_pending_point();
        (void)m_args.points.send(FlushMessage {});
    }
    if (!m_kovaak_present) {
        // The next run of the game starts from a clean aggregation state.
        m_pending_point.reset();
        m_overflow_marker.reset();
        m_last_event_stamp_ms.reset();
        m_button_state = 0;
    }
}

void RawInputPump::enqueue_pending_point()
{
    auto pending = std::exchange(m_pending_point, std::nullopt);
    if (!pending || (pending->dx == 0 && pending->dy == 0))
        return;
    if (!m_args.points.try_send(*pending))
        note_dropped_point(m_telemetry, pending->timestamp_ms);
}

void RawInputPump::handle_input(const platform::RawInputItem& item)
{
    if (!m_kovaak_present) {
        auto stamp = raw_utc_stamp(m_telemetry);
        m_telemetry.gate_discarded_events.fetch_add(1);
        fetch_max(m_telemetry.gate_last_discard_ms, stamp);
        return;
    }
    auto stamp = raw_utc_stamp(m_telemetry);
    fetch_max(m_telemetry.last_wm_input_seen_ms, stamp);
    if (item.kind == platform::RawInputItem::Kind::DataFailed) {
        record_raw_snapshot_error(m_telemetry, "raw_input_data_failed", "raw_input_data_failed");
        return;
    }
    clear_raw_health_error(m_telemetry);
    const auto& mouse = item.mouse;

    if (m_last_event_stamp_ms && stamp < *m_last_event_stamp_ms) {
        // Unreachable while the stamp guard holds; kept so a regression can never reorder the stream.
        note_dropped_point(m_telemetry, stamp);
        record_raw_snapshot_error(m_telemetry, "raw_input_normalization_failed", "raw_input_normalization_failed");
        return;
    }
    if (m_last_event_stamp_ms && stamp > *m_last_event_stamp_ms) {
        enqueue_pending_point();
        m_overflow_marker.reset();
    }
    m_last_event_stamp_ms = stamp;

    bool motion_dropped = false;
    if (mouse.dx != 0 || mouse.dy != 0) {
        if (m_overflow_marker == stamp) {
            motion_dropped = true;
        } else if (!m_pending_point) {
            m_pending_point = RawPoint { stamp, mouse.dx, mouse.dy, m_button_state };
        } else {
            std::int32_t dx, dy;
            if (__builtin_add_overflow(m_pending_point->dx, mouse.dx, &dx)
                || __builtin_add_overflow(m_pending_point->dy, mouse.dy, &dy)) {
                m_pending_point.reset();
                m_overflow_marker = stamp;
                motion_dropped = true;
            } else {
                m_pending_point->dx = dx;
                m_pending_point->dy = dy;
            }
        }
    }
    apply_buttons(stamp, mouse.button_flags);
    if (motion_dropped) {
        note_dropped_point(m_telemetry, stamp);
        record_raw_snapshot_error(m_telemetry, "raw_input_normalization_failed", "raw_input_normalization_failed");
    }
}

void RawInputPump::apply_buttons(std::int64_t stamp, std::uint16_t flags)
{
    for (const auto& transition : kTransitions) {
        if (!(flags & transition.flag))
            continue;
        std::uint32_t next = transition.down ? (m_button_state | transition.bit) : (m_button_state & ~transition.bit);
        if (next == m_button_state)
            continue;
        m_button_state = next;
        if (m_pending_point)
            m_pending_point->buttons = next;
        if (!m_args.points.try_send(RawPoint { stamp, 0, 0, next }))
            note_dropped_point(m_telemetry, stamp);
    }
}

void RawInputPump::teardown()
{
    if (m_torn_down)
        return;
    m_torn_down = true;
    enqueue_pending_point();
    (void)m_args.points.send(FlushMessage {});
    m_args.wake_cell->set(nullptr);
    m_source.reset(); // removes the raw-event selection
    m_telemetry.input_registered = false;
    m_telemetry.kovaak_process_present = false;
    // The worker sees the queue close once it has drained it, and writes its last snapshot.
    m_args.points.reset();
    m_args.requests = {};
}

void raw_input_pump(PumpArgs args)
{
    join_mmcss_capture_task();
    RawInputPump pump(std::move(args));
    if (!pump.start_up())
        return;
    while (!pump.stop_requested())
        pump.run_pass();
    pump.teardown();
}

} // namespace mz::raw_input
