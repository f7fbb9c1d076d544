// handle_export: one exportReplay request from its checks to the answer, and the wait for the mux.
#include "capture_coordinator/coordinator_internal.hpp"
#include "capture_coordinator/export_internal.hpp"

#include "lib/native_log.hpp"
#include "replay/replay_files.hpp"
#include "platform/clock/clock.hpp"
#include "window_capture/window_capture.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>

namespace mz::capture_coordinator {

namespace wc = window_capture;

namespace {

const platform::Clock& coordinator_clock(const CaptureCoordinatorState& state)
{
    return state.clock ? *state.clock : platform::system_clock();
}

std::string elapsed_ms_since(const platform::Clock& clock, std::uint64_t since_ns)
{
    auto now = clock.monotonic_ns();
    return std::to_string(now > since_ns ? (now - since_ns) / 1'000'000 : 0);
}

std::unexpected<std::string> fail(std::string text)
{
    return std::unexpected(std::move(text));
}

std::string debug_form(const std::optional<std::string>& id)
{
    return id ? "Some(\"" + *id + "\")" : std::string("None");
}

// Keeps the export counted in flight (the coordinator defers capture rebuilds meanwhile) from before
// the hand-off until the call returns.
class ExportGuard {
public:
    explicit ExportGuard(wc::SharedWindowCaptureState state)
        : m_state(std::move(state))
    {
        (void)m_state->with_locked([](wc::WindowCaptureState& s) { wc::mark_export_in_flight(s); });
    }
    ~ExportGuard()
    {
        (void)m_state->with_locked([](wc::WindowCaptureState& s) { wc::clear_export_in_flight(s); });
    }
    ExportGuard(const ExportGuard&) = delete;
    ExportGuard& operator=(const ExportGuard&) = delete;

private:
    wc::SharedWindowCaptureState m_state;
};

// The requests being exported in this process, by clip path. A duplicate of one of them waits until it
// is done (its late receipt included), then finds its clip and receipt, instead of racing it.
class ExportFlights {
public:
    // Released when the export and everything that may still write its files are done.
    class Flight {
    public:
        Flight(ExportFlights& owner, std::string key)
            : m_owner(owner)
            , m_key(std::move(key))
        {
        }
        ~Flight() { m_owner.leave(m_key); }
        Flight(const Flight&) = delete;
        Flight& operator=(const Flight&) = delete;

    private:
        ExportFlights& m_owner;
        std::string m_key;
    };

    // Waits while `key` is in flight, until the coordinator clock reaches `deadline`; null then.
    std::shared_ptr<Flight> enter(const std::string& key, const platform::Clock& clock, std::uint64_t deadline)
    {
        std::unique_lock lock(m_mutex);
        while (m_keys.contains(key)) {
            if (clock.monotonic_ns() >= deadline)
                return nullptr;
            m_left.wait_for(lock, kExportWaitSlice);
        }
        m_keys.insert(key);
        return std::make_shared<Flight>(*this, key);
    }

private:
    void leave(const std::string& key)
    {
        {
            std::lock_guard lock(m_mutex);
            m_keys.erase(key);
        }
        m_left.notify_all();
    }

    std::mutex m_mutex;
    std::condition_variable m_left;
    std::set<std::string> m_keys; // guarded by m_mutex
};

// Never destroyed: a late receipt may still release its flight while the process exits.
ExportFlights& export_flights()
{
    static auto* flights = new ExportFlights;
    return *flights;
}

// The receipt the mux published beside the clip. A writer that reported the clip written but left
// its receipt unpublished fails the export, and its clip is taken back so a retry exports again.
std::expected<records::ReceiptRecord, std::string> published_receipt(const wc::ReceiptCompanion& companion,
    const ManagedExportPaths& paths, platform::FileOps& ops)
{
    if (companion.in_place())
        return companion.receipt();
    if (clip_lacks_receipt(paths))
        wc::withdraw_clip(paths.clip, ops);
    return fail("capture receipt was not published");
}

// Settles the receipt of an outcome that arrived after its waiter gave up, so a retry of the same
// request revalidates the clip instead of finding it without a receipt. Runs on the mux thread; the
// request stays in flight until it is done.
wc::LateOutcomeAction late_receipt(ManagedExportPaths paths, std::shared_ptr<ExportFlights::Flight> flight,
    platform::FileOps& ops, std::shared_ptr<wc::ReceiptCompanion> companion)
{
    return [paths = std::move(paths), flight = std::move(flight), &ops,
               companion = std::move(companion)](const wc::ReplayExportOutcome&) {
        if (auto receipt = published_receipt(*companion, paths, ops))
            log_line("[capture-export] handle_export: late receipt published " + paths.receipt.string());
        else
            log_line("[capture-export] handle_export: late receipt failed: " + receipt.error());
    };
}

// Steps taken under the window-capture lock: map the window and queue the command.
std::expected<wc::ExportReplyReceiver, std::string> hand_off(CaptureCoordinatorState& state, const ExportReplayCall& request,
    const std::filesystem::path& clip, std::shared_ptr<wc::ClipCompanion> receipt)
{
    auto locked = state.window_capture->lock();
    if (!locked)
        return fail("window capture state is unavailable");
    auto& capture = **locked;
    auto window = wc::map_export_window(capture, request.start_epoch_ms, request.end_epoch_ms);
    if (!window)
        return fail("capture_window_invalid");
    log_line("[capture-export] handle_export: pts window " + std::to_string(window->start_pts_100ns) + ".."
        + std::to_string(window->end_pts_100ns) + " path=" + clip.string());
    auto queued = wc::queue_replay_export(capture, window->start_pts_100ns, window->end_pts_100ns, clip, std::move(receipt));
    if (!queued)
        return fail(wc::export_error_code(queued.error().kind));
    return std::move(*queued);
}

} // namespace

std::expected<wc::ReplayExportOutcome, std::string> wait_for_export(CaptureCoordinatorState& state,
    wc::ExportReplyReceiver& reply, wc::LateOutcomeAction late)
{
    const auto& clock = coordinator_clock(state);
    const std::uint64_t began = clock.monotonic_ns();
    const std::uint64_t deadline = began + std::uint64_t(std::chrono::nanoseconds(kExportWaitLimit).count());
    log_line("[capture-export] wait_for_export: begin");
    bool drain_logged = false;

    auto settle = [&](wc::ExportReply message) -> std::expected<wc::ReplayExportOutcome, std::string> {
        if (!message) {
            log_line(std::string("[capture-export] wait_for_export: mux failed kind=") + wc::to_string(message.error().kind)
                + " elapsed_ms=" + elapsed_ms_since(clock, began));
            return fail(wc::export_error_code(message.error().kind));
        }
        log_line("[capture-export] wait_for_export: receipt packets=" + std::to_string(message->packet_count)
            + " elapsed_ms=" + elapsed_ms_since(clock, began));
        return std::move(*message);
    };

    for (;;) {
        if (!drain_logged && state.monitor_stop && state.monitor_stop->load()) {
            drain_logged = true;
            log_line("[capture-export] wait_for_export: shutdown requested, draining in-flight mux until receipt or export timeout");
        }
        const std::uint64_t now = clock.monotonic_ns();
        const std::uint64_t left = now < deadline ? deadline - now : 0;
        if (left == 0) {
            // A reply that slipped in at the deadline still counts; otherwise a later outcome gets its
            // receipt from the mux thread.
            if (auto arrived = reply.abandon(std::move(late)))
                return settle(std::move(*arrived));
            log_line("[capture-export] wait_for_export: timed out");
            return fail("capture_export_timed_out");
        }
        auto got = reply.recv_for(std::min<std::chrono::nanoseconds>(std::chrono::nanoseconds(left), kExportWaitSlice));
        if (got.status == RecvStatus::Timeout)
            continue;
        if (got.status == RecvStatus::Closed) {
            log_line("[capture-export] wait_for_export: mux worker dropped the channel");
            return fail("capture_export_failed");
        }
        return settle(std::move(*got.value));
    }
}

std::expected<records::JsonValue, std::string> handle_export(const ExportReplayCall& request,
    std::shared_ptr<CaptureCoordinatorState> coordinator)
{
    return handle_export(request, std::move(coordinator), platform::system_file_ops());
}

std::expected<records::JsonValue, std::string> handle_export(const ExportReplayCall& request,
    std::shared_ptr<CaptureCoordinatorState> coordinator, platform::FileOps& ops)
{
    if (!coordinator)
        return fail("capture_unavailable");
    auto& state = *coordinator;
    const auto& clock = coordinator_clock(state);
    const std::uint64_t began = clock.monotonic_ns();

    // Both ids end up in log lines, and the request id in file names: checked before either use.
    if (!export_request_id_is_valid(request.request_id))
        return fail("managed_path_invalid");
    if (!is_control_id(request.capture_session_id, 128)) {
        log_line("[capture-export] handle_export: id=" + request.request_id + " session id is malformed");
        return fail("capture_session_mismatch");
    }
    log_line("[capture-export] handle_export: id=" + request.request_id + " run=" + std::to_string(request.run_id)
        + " session=" + request.capture_session_id);

    auto status = capture_coordinator_status(state);
    if (status.phase != records::CapturePhase::Capturing && status.phase != records::CapturePhase::Finalizing) {
        log_line("[capture-export] handle_export: phase=" + std::string(records::log_name(status.phase)) + " rejects export");
        return fail("capture_unavailable");
    }
    if (!status.capture_session_id || *status.capture_session_id != request.capture_session_id) {
        log_line("[capture-export] handle_export: session mismatch current=" + debug_form(status.capture_session_id)
            + " requested=" + request.capture_session_id);
        return fail("capture_session_mismatch");
    }
    if (request.run_id == 0 || !state.data_root.is_absolute())
        return fail("managed_path_invalid");

    auto paths = prepare_managed_export_paths(state.data_root, request.run_id, request.request_id);
    if (!paths)
        return std::unexpected(std::move(paths.error()));
    const wc::CaptureExportRequest facts { request.request_id, request.capture_session_id, request.run_id, request.start_epoch_ms,
        request.end_epoch_ms };

    const std::uint64_t wait_deadline = began + std::uint64_t(std::chrono::nanoseconds(kExportWaitLimit).count());
    auto flight = export_flights().enter(paths->clip.string(), clock, wait_deadline);
    if (!flight) {
        log_line("[capture-export] handle_export: id=" + request.request_id + " still in flight, busy");
        return fail("capture_export_busy");
    }

    if (export_artifacts_exist(*paths)) {
        if (clip_lacks_receipt(*paths)) {
            // Its receipt never got written (the export was killed or failed at that step): export again.
            log_line("[capture-export] handle_export: clip without a receipt, exporting it again " + paths->clip.string());
            if (auto removed = ops.unlink(paths->clip); !removed)
                return fail("capture artifact removal failed: " + removed.error().text());
        } else {
            log_line("[capture-export] handle_export: artifacts already exist, revalidating " + paths->clip.string());
            auto stored = revalidate_export_artifacts(*paths, facts);
            if (!stored)
                return std::unexpected(std::move(stored.error()));
            return export_answer(*stored);
        }
    }

    if (!state.window_capture)
        return fail("window capture state is unavailable");
    ExportGuard guard(state.window_capture);
    // The mux writes the receipt beside the clip's sync and publishes it right after the clip.
    auto companion = std::make_shared<wc::ReceiptCompanion>(facts, paths->clip, paths->receipt, ops);
    auto reply = hand_off(state, request, paths->clip, companion);
    if (!reply)
        return std::unexpected(std::move(reply.error()));
    log_line("[capture-export] handle_export: queued, waiting for mux worker");
    auto outcome = wait_for_export(state, *reply, late_receipt(*paths, flight, ops, companion));
    if (!outcome)
        return std::unexpected(std::move(outcome.error()));

    auto receipt = published_receipt(*companion, *paths, ops);
    if (!receipt)
        return std::unexpected(std::move(receipt.error()));
    log_line("[capture-export] handle_export: receipt published " + paths->receipt.string()
        + " elapsed_ms=" + elapsed_ms_since(clock, began));
    return export_answer(*receipt);
}

} // namespace mz::capture_coordinator
