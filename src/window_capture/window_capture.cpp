/*
 * Runs the life of the capture worker thread behind a WindowCaptureState: building an idle state,
 * starting the worker and waiting for its start-up answer, stopping and joining it, and reading a
 * status record out of the shared telemetry and start-diagnostics cells. A start bumps the
 * diagnostics generation, hands the worker its inputs through a shared pointer, then waits on a
 * one-slot channel. Only a delivered success installs a CaptureWorkerHandle and sets enabled and
 * recording. Every failure joins the thread within a deadline, or detaches it, and records the
 * text. Stop and the handle's destructor both set the stop flag, wake the worker and join within a
 * deadline.
 */
#include "window_capture/window_capture.hpp"

#include "lib/native_log.hpp"
#include "platform/clock/clock.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>

namespace mz::window_capture {

namespace {

// Truncates to whole seconds: 65 s gives "65s" and 1500 ms gives "1s".
std::string seconds_text(std::chrono::nanoseconds limit)
{
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) + "s";
}

// The anchor a start stores: the probe with the capture clock's source text.
records::CaptureClockAnchor capture_anchor(const platform::Clock& clock)
{
    // Only the clock source text changes: a QPC probe gets the qpc label and any other source gets
    // the monotonic-fallback label.
    auto anchor = records::capture_clock_anchor(clock);
    anchor.clock_source = anchor.clock_source == records::kClockSourceQpc
        ? "utc_epoch_ms+qpc+wgc_system_relative_time"
        : "utc_epoch_ms+monotonic_fallback+wgc_system_relative_time";
    return anchor;
}

// Looks for the non-English spelling byte for byte, then for the English phrase after folding only
// ASCII A to Z, so UTF-8 bytes pass through the lowercase step unchanged; "Basic Display Adapter
// (2)" matches.
bool contains_basic_display_adapter(const std::string& name)
{
    if (name.find("基本显示适配器") != std::string::npos)
        return true;
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(),
        [](unsigned char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : char(c); });
    return lower.find("basic display adapter") != std::string::npos;
}

} // namespace

void CaptureWorkerHandle::wake_worker() const
{
    // A handle whose wake was never set does nothing; the result of with_locked is discarded.
    if (wake)
        (void)wake->with_locked([](const ChannelWaker<PacedFrame>& waker) { waker.wake(); });
}

CaptureWorkerHandle::~CaptureWorkerHandle()
{
    // Runs whenever the state drops a handle, including after stop_window_capture, which has
    // already taken the thread out, so that only the flag and wake steps repeat.
    if (stop_flag)
        stop_flag->store(true);
    wake_worker();
    // The is_current_thread check keeps a worker that ends up destroying its own handle from
    // joining itself.
    if (thread && thread->joinable() && !thread->is_current_thread()) {
        if (!join_with_deadline(std::move(*thread), drop_join))
            log_line("[window-capture] released worker did not exit within " + seconds_text(drop_join) + "; detached");
    }
}

SharedWindowCaptureState make_shared_window_capture_state(WindowCaptureState state)
{
    return std::make_shared<Guarded<WindowCaptureState>>(std::move(state));
}

std::expected<WindowCaptureState, std::string> new_window_capture_state(std::uint64_t frame_queue_capacity, CaptureServices services)
{
    // Capacity 0 is rejected before anything is allocated; otherwise the export count starts at 0,
    // the telemetry is sized by the capacity, the diagnostics are empty, and there is no worker.
    if (frame_queue_capacity == 0)
        return std::unexpected("frame queue capacity must be positive");
    WindowCaptureState state;
    state.export_in_flight = std::make_shared<Guarded<std::uint64_t>>(0u);
    state.telemetry = std::make_shared<Guarded<CaptureTelemetry>>(frame_queue_capacity);
    state.start_diagnostics = std::make_shared<Guarded<StartDiagnosticsCell>>();
    state.services = std::move(services);
    return state;
}

namespace {

std::expected<records::WindowCaptureStatus, std::string> start_capture_worker(WindowCaptureState& state,
    platform::capture::WindowHandle window, std::optional<std::filesystem::path> recording_target)
{
    // A second start is refused while a worker is recorded as enabled; stop clears the flag.
    if (state.enabled)
        return std::unexpected("window capture is already enabled");
    {
        // A poisoned telemetry lock fails the start before any generation or thread is touched;
        // otherwise the counters from an earlier run are cleared so the status describes only this
        // run.
        auto telemetry = state.telemetry->lock();
        if (!telemetry)
            return std::unexpected("window capture queue is unavailable");
        (*telemetry)->reset();
    }
    auto& services = state.services;
    auto anchor = capture_anchor(*services.clock);

    // A new attempt owns the diagnostics from now on; a worker of an older attempt can no longer write.
    std::uint64_t generation = 0;
    (void)state.start_diagnostics->with_locked([&](StartDiagnosticsCell& cell) { generation = ++cell.generation; });

    // A fresh flag, channels and wake are made for each attempt, so a detached worker from an
    // earlier attempt never sees this attempt's signals.
    auto stop_flag = std::make_shared<std::atomic<bool>>(false);
    auto [startup_sender, startup] = make_channel<StartupResult>(1);
    auto [export_sender, export_receiver] = make_channel<ExportCommandPtr>(1);
    auto wake = std::make_shared<WorkerWake>();
    // The inputs travel through a shared_ptr so the thread lambda stays copyable; the reset after
    // spawning leaves the thread's copy as the only owner, which the worker then moves from.
    auto inputs = std::make_shared<CaptureWorkerInputs>(CaptureWorkerInputs {
        .startup = std::move(startup_sender),
        .exports = std::move(export_receiver),
        .wake = wake,
        .clock_anchor = anchor,
        .telemetry = state.telemetry,
        .stop_flag = stop_flag,
        .start_diagnostics = state.start_diagnostics,
        .start_generation = generation,
        .window = window,
        .recording_target = std::move(recording_target),
        .services = services,
    });
    auto spawned = spawn_named_thread("mz-capture", [inputs] { window_capture_thread_main(std::move(*inputs)); });
    inputs.reset();
    // No thread exists on this path, so nothing is joined; the text is recorded under this
    // attempt's generation.
    if (!spawned) {
        auto text = "window capture worker could not be started: " + spawned.error();
        record_start_failure_if_absent(*state.start_diagnostics, generation, text, services.env, *services.clock);
        return std::unexpected(text);
    }

    // The caller, and with it the window-capture lock, blocks here for up to startup_wait.
    auto answer = startup.recv_for(services.startup_wait);
    // Success needs a delivered value that also holds no error; a delivered error falls through to
    // the failure path below.
    if (answer.status == RecvStatus::Value && answer.value->has_value()) {
        (void)state.start_diagnostics->with_locked([](StartDiagnosticsCell& cell) { cell.record.reset(); });
        auto handle = std::make_unique<CaptureWorkerHandle>();
        handle->export_sender = std::move(export_sender);
        handle->wake = std::move(wake);
        handle->stop_flag = stop_flag;
        handle->thread = std::move(*spawned);
        // The handle keeps the stop deadline for its destructor's join.
        handle->drop_join = services.stop_join;
        state.worker = std::move(handle);
        state.clock_anchor = anchor;
        state.enabled = true;
        state.recording = true;
        return window_capture_status_snapshot(state);
    }

    std::string text;
    // The worker has already reported its failure, so the join waits without setting the stop
    // flag.
    if (answer.status == RecvStatus::Value) {
        text = answer.value->error();
        if (!join_with_deadline(std::move(*spawned), services.startup_join))
            log_line("[window-capture] start-failure worker did not exit within " + seconds_text(services.startup_join) + "; detached");
    } else {
        // On a timeout or a closed channel the worker may still be running, so it is told to stop
        // before the join.
        text = std::string("window capture startup timed out: ")
            + (answer.status == RecvStatus::Timeout ? "timed out waiting on channel" : "channel is empty and sending half is closed");
        stop_flag->store(true);
        if (!join_with_deadline(std::move(*spawned), services.startup_join))
            log_line("[window-capture] startup-timeout worker ignored the stop flag within " + seconds_text(services.startup_join)
                + "; detached");
    }
    // Both failure branches end here, recording and returning the same text.
    record_start_failure_if_absent(*state.start_diagnostics, generation, text, services.env, *services.clock);
    return std::unexpected(text);
}

} // namespace

std::expected<records::WindowCaptureStatus, std::string> start_window_capture(WindowCaptureState& state,
    platform::capture::WindowHandle window)
{
    return start_capture_worker(state, window, std::nullopt);
}

std::expected<records::WindowCaptureStatus, std::string> start_window_capture_recording(WindowCaptureState& state,
    platform::capture::WindowHandle window, std::filesystem::path target)
{
    return start_capture_worker(state, window, std::move(target));
}

// Moving the worker out first leaves state.worker empty, so a second call only clears the flags.
// The thread is exchanged out before the join, so the handle's destructor at the end of this block
// finds no thread and does not join it again.
records::WindowCaptureStatus stop_window_capture(WindowCaptureState& state)
{
    if (auto worker = std::move(state.worker)) {
        worker->stop_flag->store(true);
        worker->wake_worker();
        if (auto thread = std::exchange(worker->thread, std::nullopt)) {
            // After stop_join the thread is detached rather than waited on, and the flags are
            // cleared anyway.
            if (!join_with_deadline(std::move(*thread), state.services.stop_join))
                log_line("[window-capture] stop join timed out after " + seconds_text(state.services.stop_join)
                    + "; worker detached (export drain or GPU hang suspected)");
        }
    }
    state.enabled = false;
    state.recording = false;
    return window_capture_status_snapshot(state);
}

std::expected<records::WindowCaptureStatus, std::string> desktop_window_capture_status(Guarded<WindowCaptureState>& state)
{
    // An empty result from with_locked becomes the unavailable error text.
    auto status = state.with_locked([](WindowCaptureState& s) { return window_capture_status_snapshot(s); });
    if (!status)
        return std::unexpected("window capture state is unavailable");
    return std::move(*status);
}

// The telemetry fields are copied in one pass under its lock. The anchor comes from the last
// successful start and survives a stop. The diagnostics come from the last failed start.
records::WindowCaptureStatus window_capture_status_snapshot(const WindowCaptureState& state)
{
    records::WindowCaptureStatus status;
    status.enabled = state.enabled;
    status.recording = state.recording;
    // A poisoned telemetry is an internal fault: its keys stay at their empty values rather than showing
    // a half-updated picture.
    (void)state.telemetry->with_locked([&](const CaptureTelemetry& t) {
        status.queued_frames = t.metadata_queue.size();
        status.metadata_dropped_frames = t.metadata_dropped_frames;
        status.invalid_frames = t.invalid_frames;
        status.captured_frames = t.captured_frames;
        status.writer_submitted_frames = t.writer_submitted_frames;
        status.writer_first_system_relative_time_100ns = t.writer_first_srt_100ns;
        status.writer_last_system_relative_time_100ns = t.writer_last_srt_100ns;
        status.encoder_errors = t.encoder_errors;
        status.writer_dropped_frames = t.writer_dropped_frames;
        status.adapter_identity = t.adapter_identity;
        status.encoder_path = t.encoder_path;
        status.capture_width = t.capture_width;
        status.capture_height = t.capture_height;
        status.encode_width = t.encode_width;
        status.encode_height = t.encode_height;
        status.first_packet_pts_100ns = t.first_packet_pts_100ns;
        status.last_packet_pts_100ns = t.last_packet_pts_100ns;
        status.submitted_packets = t.submitted_packets;
        status.dropped_packets = t.dropped_packets;
        status.last_encoder_failure = t.last_encoder_failure;
        status.last_encoder_failure_message = t.last_encoder_failure_message;
        status.last_hardware_rejection = t.last_hardware_rejection;
        status.first_system_relative_time_100ns = t.first_srt_100ns;
        status.last_system_relative_time_100ns = t.last_srt_100ns;
        status.replay_keyframes = t.replay_keyframes;
        status.replay_evicted_packets = t.replay_evicted_packets;
        status.replay_coverage_gaps = t.replay_coverage_gaps;
        status.replay_bytes = t.replay_bytes;
        // Only each event is kept; the time paired with it is dropped, and the order is the
        // container's iteration order.
        for (const auto& [time, event] : t.resize_events)
            status.resize_events.push_back(event);
    });
    status.clock_source = records::kWindowCaptureClockSource;
    status.timebase_version = records::kTimebaseVersion;
    // The anchor is absent until the first successful start; stop does not clear it.
    if (state.clock_anchor) {
        status.clock_anchor_utc_ms = state.clock_anchor->utc_epoch_ms;
        status.clock_anchor_qpc_ns = state.clock_anchor->monotonic_elapsed_ns;
    }
    auto diagnostics = capture_start_diagnostics_snapshot(state);
    if (diagnostics) {
        status.last_start_error = diagnostics->last_start_error;
        status.last_start_error_at_utc_ms = diagnostics->at_utc_ms;
        status.last_adapter_attempts = diagnostics->adapter_attempts;
    }
    // No adapter names are passed, so only the failed-start diagnostics decide.
    status.gpu_driver_suspect = gpu_driver_suspect({}, diagnostics);
    // With no failed start on record, the retry mode is read fresh from the environment switches.
    status.retry_mode = diagnostics ? diagnostics->retry_mode : std::string(CaptureSwitches::read(state.services.env).retry_mode());
    return status;
}

std::optional<CaptureStartDiagnostics> capture_start_diagnostics_snapshot(const WindowCaptureState& state)
{
    // The record is copied inside the lock; a failed lock and an empty record both give nullopt.
    auto copy = state.start_diagnostics->with_locked([](const StartDiagnosticsCell& cell) { return cell.record; });
    if (!copy)
        return std::nullopt;
    return std::move(*copy);
}

// Any adapter name that matches decides true at once. Otherwise the result is true only when at
// least one attempt exists and each attempt was a skip whose message mentions software/no-driver.
// Two such skips give true, adding any other step gives false, and no attempts give false even
// though all_of on an empty range is true.
bool gpu_driver_suspect(std::span<const std::string> adapter_names, const std::optional<CaptureStartDiagnostics>& diagnostics)
{
    for (const auto& name : adapter_names)
        if (contains_basic_display_adapter(name))
            return true;
    if (!diagnostics || diagnostics->adapter_attempts.empty())
        return false;
    return std::ranges::all_of(diagnostics->adapter_attempts, [](const records::AdapterAttempt& attempt) {
        return attempt.step == "skip" && attempt.message.find("software/no-driver") != std::string::npos;
    });
}

bool capture_resize_unsupported(const WindowCaptureState& state)
{
    auto unsupported = state.telemetry->with_locked([](const CaptureTelemetry& t) {
        return t.last_encoder_failure == records::EncoderFailureKind::CaptureResizedUnsupported;
    });
    // A telemetry lock that cannot be taken counts as "not unsupported".
    return unsupported.value_or(false);
}

bool resize_following_active(const WindowCaptureState& state)
{
    // An unsupported resize overrides the resize_following flag. The two reads take the telemetry
    // lock separately, so they are not one consistent view.
    if (capture_resize_unsupported(state))
        return false;
    return state.telemetry->with_locked([](const CaptureTelemetry& t) { return t.resize_following; }).value_or(false);
}

bool export_in_flight(const WindowCaptureState& state)
{
    // With value_or(true), a count that cannot be read is treated as an export in progress.
    return state.export_in_flight->with_locked([](const std::uint64_t& count) { return count > 0; }).value_or(true);
}

} // namespace mz::window_capture
