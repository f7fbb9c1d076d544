/*
 * Runs the monitor thread's periodic tick, which drives the capture phases: WaitingForKovaak, then
 * Capturing or Degraded while the game is present, Finalizing when it goes, and back to waiting
 * after a 45 s grace. Along the way it starts and stops raw input and window capture. Every switch
 * in set_capture_enabled bumps `generation` under decision_mutex. A tick publishes only while the
 * generation it read is still current, and it undoes starts that lost that race. sources_mutex
 * serialises ticks with source stops, and StopSources counts pending stops so that a tick skips
 * its turn instead of queuing behind them.
 */
#include "capture_coordinator/coordinator_internal.hpp"

#include "lib/text.hpp"
#include "platform/clock/clock.hpp"
#include "records/clock_anchor.hpp"

#include <limits>
#include <mutex>
#include <utility>
#include <thread>

namespace mz::capture_coordinator {

using records::CaptureCoordinatorStatus;
using records::CapturePhase;
using records::CaptureSourceState;
using records::CaptureSourceStatus;

namespace {

// A Finalizing session whose grace has run this long is ended and its sources stopped.
constexpr std::uint64_t kGraceSeconds = 45;
// Raw input must stay unhealthy this long without a break before it is restarted.
constexpr std::uint64_t kRawUnhealthySeconds = 6;
// Minimum spacing between throttled log lines, and between raw-restart status events.
constexpr std::uint64_t kLogThrottleSeconds = 30;
// Minimum spacing between two resize rebuilds of the window capture.
constexpr std::uint64_t kRebuildSpacingSeconds = 10;
// 300,000,000 × 100 ns = 30 s: a packet newer than this counts as recent, and no rebuild happens.
constexpr std::int64_t kPacketsRecent100ns = 300'000'000;

CaptureSourceStatus source(CaptureSourceState state, std::optional<std::string> reason = std::nullopt)
{
    return { state, std::move(reason) };
}

// Arguments are in the field order of CaptureCoordinatorStatus: enabled, phase, session, present,
// window, reason, raw, video.
CaptureCoordinatorStatus make_status(bool enabled, CapturePhase phase, std::optional<std::string> session, bool present,
    std::optional<std::uint64_t> window, std::optional<std::string> reason, CaptureSourceStatus raw, CaptureSourceStatus video)
{
    return { enabled, phase, std::move(session), present, window, std::move(reason), std::move(raw), std::move(video) };
}

CaptureCoordinatorStatus disabled_status()
{
    return make_status(false, CapturePhase::Disabled, std::nullopt, false, std::nullopt, std::nullopt,
        source(CaptureSourceState::Disabled), source(CaptureSourceState::Disabled));
}

// Reports enabled = false in phase Error; set_capture_enabled publishes it when the monitor thread
// cannot be started.
CaptureCoordinatorStatus monitor_error_status()
{
    std::string code = "capture_monitor_unavailable";
    return make_status(false, CapturePhase::Error, std::nullopt, false, std::nullopt, code,
        source(CaptureSourceState::Unavailable, code), source(CaptureSourceState::Unavailable, code));
}

// The game runs but has no usable window: raw input is reported as capturing, while video waits
// under the same session.
CaptureCoordinatorStatus window_unavailable_status(std::string session)
{
    std::string code = "kovaak_window_unavailable";
    return make_status(true, CapturePhase::Degraded, std::move(session), true, std::nullopt, code,
        source(CaptureSourceState::Capturing), source(CaptureSourceState::Waiting, code));
}

// The game's window is minimised: an unmapped X11 window has no content, so no frame can come until it
// is restored; the capture starts then.
CaptureCoordinatorStatus window_minimized_status(std::string session, std::uint64_t window)
{
    std::string code = "kovaak_window_minimized";
    return make_status(true, CapturePhase::Degraded, std::move(session), true, window, code,
        source(CaptureSourceState::Capturing), source(CaptureSourceState::Waiting, code));
}

// Keeps the session id but reports no window and both sources waiting, so the next tick tries to
// start again.
CaptureCoordinatorStatus window_present_status(const CaptureCoordinatorStatus& s)
{
    return make_status(true, CapturePhase::WaitingForKovaak, s.capture_session_id, true, std::nullopt, std::nullopt,
        source(CaptureSourceState::Waiting), source(CaptureSourceState::Waiting));
}

// Writes `line` unless one was written in the last 30 s; a written line says how many were held back.
void throttled_log(CaptureCoordinatorState& state, LogThrottle& throttle, const std::string& line)
{
    // admit keys the throttle on the monotonic clock and yields the text to write, held-back count
    // included, or nothing.
    if (auto admitted = throttle.admit(line, state.clock->monotonic_ns()))
        coordinator_log(*admitted);
}

// Publishes only while no switch happened since the tick began; false otherwise.
bool publish_current(CaptureCoordinatorState& state, std::uint64_t generation, CaptureCoordinatorStatus status)
{
    // Switches bump the generation under this same lock, so the check and the publish cannot be
    // split by a switch.
    std::lock_guard lock(state.decision_mutex);
    if (state.generation.load() != generation)
        return false;
    publish_capture_status(state, std::move(status));
    return true;
}

// A check without the lock, for points where nothing is being published.
bool still_current(CaptureCoordinatorState& state, std::uint64_t generation)
{
    return state.generation.load() == generation;
}

// Ends both sources of a session that is over.
void stop_sources(CaptureCoordinatorState& state)
{
    (void)raw_input::set_raw_input_enabled(*state.raw_input, false);
    // If the capture lock cannot be taken, window capture is left as it is.
    if (auto locked = state.window_capture->lock())
        (void)window_capture::stop_window_capture(**locked);
}

// A tick that outlived a switch undoes what it started, so a switch-off always ends stopped.
void undo_stale_start(CaptureCoordinatorState& state)
{
    {
        std::lock_guard lock(state.decision_mutex);
        // Read under decision_mutex so that it agrees with the generation and status a switch
        // writes together.
        if (capture_coordinator_status(state).enabled)
            return; // switched on again meanwhile: the next tick takes over
    }
    // The tick holds the sources, so no later switch can come between the check and the stops.
    stop_sources(state);
}

std::expected<records::WindowCaptureStatus, std::string> start_window_capture_locked(CaptureCoordinatorState& state, std::uint64_t window)
{
    auto locked = state.window_capture->lock();
    if (!locked)
        return std::unexpected(std::string("window capture state is unavailable"));
    // A capture left running by a session that ended without its stop would refuse every later start
    // ("already enabled") until the game restarts; the new session takes its place.
    if ((**locked).enabled) {
        coordinator_log("[capture-coordinator] window capture still running from an earlier session; restarting it");
        (void)window_capture::stop_window_capture(**locked);
    }
    return window_capture::start_window_capture(**locked, window);
}

// Formats an optional for the log, for example "abc" becomes Some("abc") and an empty one becomes
// None.
std::string some_text(const std::optional<std::string>& text)
{
    return text ? "Some(\"" + *text + "\")" : std::string("None");
}

// Starts a session, raw input first and window capture last, re-checking the generation after the
// raw step. Each early exit publishes the state reached.
void start_capture(CaptureCoordinatorState& state, std::uint64_t generation, const CaptureCoordinatorStatus& s, const ProbeResult& probe)
{
    // A raw-input failure publishes Error with no session; the video status is carried over from
    // `s`.
    if (auto raw = raw_input::set_raw_input_enabled(*state.raw_input, true); !raw) {
        throttled_log(state, state.raw_enable_failure_log,
            "[capture-coordinator] raw input enable failed: " + clamp_reason_text(raw.error()));
        std::string code = "raw_input_unavailable";
        publish_current(state, generation,
            make_status(true, CapturePhase::Error, std::nullopt, true, probe.window, code,
                source(CaptureSourceState::Unavailable, code), s.video));
        return;
    }
    // Raw input was just enabled; if a switch came meanwhile, it is turned back off rather than
    // left running.
    if (!still_current(state, generation))
        return undo_stale_start(state);
    std::string session;
    // The session id is reused across ticks, so retries from Degraded keep it. If random_hex_token
    // fails, the id stays an empty string.
    if (s.capture_session_id) {
        session = *s.capture_session_id;
    } else if (auto token = random_hex_token()) {
        session = *token;
    }
    if (!probe.window) {
        publish_current(state, generation, window_unavailable_status(std::move(session)));
        return;
    }
    if (probe.minimized) {
        publish_current(state, generation, window_minimized_status(std::move(session), *probe.window));
        return;
    }
    // The window from the tick's first probe may have been replaced since; a fresh probe must pick
    // the same one.
    if (!kovaak_window_matches(*state.processes, *state.windows, *probe.window)) {
        publish_current(state, generation, window_present_status(s));
        return;
    }
    auto started = start_window_capture_locked(state, *probe.window);
    if (started) {
        // A switch that came during the start makes the publish fail, and the capture just started
        // is then undone.
        if (!publish_current(state, generation,
                make_status(true, CapturePhase::Capturing, session, true, probe.window, std::nullopt,
                    source(CaptureSourceState::Capturing), source(CaptureSourceState::Capturing))))
            undo_stale_start(state);
        return;
    }
    // Raw input stays capturing and video is marked degraded. The next tick sees Degraded with the
    // game present and calls start_capture again with the same session.
    throttled_log(state, state.start_failure_log,
        "[capture-coordinator] window capture start failed: " + clamp_reason_text(started.error()));
    std::string code = "video_capture_unavailable";
    publish_current(state, generation,
        make_status(true, CapturePhase::Degraded, session, true, probe.window, code, source(CaptureSourceState::Capturing),
            source(CaptureSourceState::Degraded, code)));
}

// Restarts raw input after kRawUnhealthySeconds of continuous ill health. For example, ill health
// first seen at t=10 s is still there at t=16 s: elapsed 6 ≥ 6, so a restart runs and `since` is
// cleared, so the next restart needs another full 6 s.
void raw_health_upkeep(CaptureCoordinatorState& state)
{
    auto raw = raw_input::try_lock_raw_input_state(*state.raw_input);
    if (!raw)
        return; // a broken raw-input lock: leave raw input alone
    auto now = state.clock->monotonic_ns();
    auto restart = state.raw_unhealthy_since.with_locked([&](std::optional<std::uint64_t>& since) {
        if (raw->capture_healthy) {
            since.reset();
            return false;
        }
        if (!since)
            since = now;
        if (elapsed_seconds(*since, now) < kRawUnhealthySeconds)
            return false;
        since.reset();
        return true;
    });
    // An empty optional means the timestamp lock was unavailable; that counts as no restart.
    if (!restart || !*restart)
        return;
    // Each restart is logged. A status event is added at most once per 30 s. The restart itself
    // asks for a snapshot, then turns raw input off and on.
    coordinator_log("[capture-recovery] raw health restart: code=" + some_text(raw->snapshot_error_code) + " error="
        + some_text(raw->snapshot_error ? std::optional<std::string>(clamp_reason_text(*raw->snapshot_error)) : std::nullopt)
        + " failures=" + std::to_string(raw->snapshot_failures) + " anchor_utc_ms=" + std::to_string(raw->clock_anchor_utc_ms));
    (void)state.raw_restart_event_at.with_locked([&](std::optional<std::uint64_t>& at) {
        if (at && elapsed_seconds(*at, now) < kLogThrottleSeconds)
            return;
        at = now;
        auto c = capture_coordinator_status(state);
        append_status_event(state,
            { state.clock->utc_now_ms(), c.phase, std::string("raw_health_restart"), c.kovaak_process_present, c.raw.state,
                c.video.state });
    });
    (void)raw_input::request_raw_snapshot(*state.raw_input);
    (void)raw_input::set_raw_input_enabled(*state.raw_input, false);
    (void)raw_input::set_raw_input_enabled(*state.raw_input, true);
}

CaptureCoordinatorStatus with_video(CaptureCoordinatorStatus s, CaptureSourceStatus video)
{
    s.video = std::move(video);
    return s;
}

// Per-tick upkeep while capturing: raw-input health, the resize-following status tag, and a
// rebuild of the capture when a resize cannot be followed.
void capturing_upkeep(CaptureCoordinatorState& state, std::uint64_t generation, const CaptureCoordinatorStatus& s,
    const ProbeResult& probe)
{
    // A. Raw health.
    raw_health_upkeep(state);

    // B. Resize following.
    {
        auto locked = state.window_capture->lock();
        if (locked) {
            // Both flags are read under the capture lock, which is then released so that it is not
            // held while publish_current takes decision_mutex.
            bool unsupported = window_capture::capture_resize_unsupported(**locked);
            bool following = window_capture::resize_following_active(**locked);
            locked->unlock();
            // The reason tag marks following: it is set while following is active and cleared once
            // following stops.
            bool reason_following = s.video.reason == std::optional<std::string>("capture_resized_following");
            if (!unsupported && following && s.video.state == CaptureSourceState::Capturing && !reason_following)
                publish_current(state, generation,
                    with_video(s, source(CaptureSourceState::Capturing, std::string("capture_resized_following"))));
            if (!unsupported && !following && reason_following)
                publish_current(state, generation, with_video(s, source(CaptureSourceState::Capturing)));
        }
    }

    // C. Resize rebuild.
    bool unsupported = false, exporting = false;
    std::optional<std::int64_t> last_packet;
    {
        auto locked = state.window_capture->lock();
        if (!locked)
            return;
        unsupported = window_capture::capture_resize_unsupported(**locked);
        exporting = window_capture::export_in_flight(**locked);
        last_packet = window_capture::window_capture_status_snapshot(**locked).last_packet_pts_100ns;
    }
    // The rest runs only when the capture reports a resize it cannot follow.
    if (!unsupported)
        return;
    // Degraded is published only on the change, not again on each tick.
    if (s.video.state != CaptureSourceState::Degraded)
        publish_current(state, generation,
            with_video(s, source(CaptureSourceState::Degraded, std::string("capture_resized_unsupported"))));
    if (!probe.window)
        return;
    // Both times are in 100 ns units. A missing packet, a time past the int64 range, or an
    // overflowing subtraction all count as recent. For example, now = 500,000,000 and last =
    // 300,000,000 gives delta 200,000,000 < 300,000,000: recent, so there is no rebuild.
    auto anchor = records::capture_clock_anchor(*state.clock);
    auto now_100ns = anchor.monotonic_elapsed_ns / 100;
    bool recent = !last_packet || now_100ns > records::u128(std::numeric_limits<std::int64_t>::max());
    if (!recent) {
        auto now = std::int64_t(now_100ns);
        std::int64_t delta;
        recent = __builtin_sub_overflow(now, *last_packet, &delta) || delta < kPacketsRecent100ns;
    }
    auto mono = state.clock->monotonic_ns();
    // If the timestamp lock is unavailable, value_or(false) lets a rebuild go ahead.
    bool rebuilt_recently = state.resize_rebuilt_at
                                .with_locked([&](std::optional<std::uint64_t>& at) {
                                    return at && elapsed_seconds(*at, mono) < kRebuildSpacingSeconds;
                                })
                                .value_or(false);
    // A rebuild waits while an export is in flight, while packets still arrive, or for 10 s after
    // the last rebuild.
    if (exporting || recent || rebuilt_recently)
        return;

    std::expected<records::WindowCaptureStatus, std::string> rebuilt =
        std::unexpected(std::string("window capture state is unavailable"));
    if (auto locked = state.window_capture->lock()) {
        // Checked again under the lock the stop and start run under, since an export may have
        // begun after the earlier read.
        if (window_capture::export_in_flight(**locked)) {
            locked->unlock();
            coordinator_log("[capture-coordinator] resize rebuild deferred at execution: replay_export_in_flight");
            return;
        }
        (void)state.resize_rebuilt_at.with_locked([&](std::optional<std::uint64_t>& at) { at = state.clock->monotonic_ns(); });
        coordinator_log("[capture-coordinator] resize rebuild: restarting window capture at the current window size");
        (void)window_capture::stop_window_capture(**locked);
        rebuilt = window_capture::start_window_capture(**locked, *probe.window);
    }
    if (rebuilt) {
        if (!publish_current(state, generation, with_video(s, source(CaptureSourceState::Capturing))))
            undo_stale_start(state);
        return;
    }
    // After a failed rebuild the phase becomes Degraded, so the next tick goes through
    // start_capture to retry.
    throttled_log(state, state.start_failure_log,
        "[capture-coordinator] resize rebuild start failed: " + clamp_reason_text(rebuilt.error()));
    std::string code = "video_capture_unavailable";
    publish_current(state, generation,
        make_status(true, CapturePhase::Degraded, s.capture_session_id, true, probe.window, code,
            source(CaptureSourceState::Capturing), source(CaptureSourceState::Degraded, code)));
}

// The decisions of one tick, on the status copy `s` taken under `generation`.
void run_tick(CaptureCoordinatorState& state, std::uint64_t generation, const CaptureCoordinatorStatus& s,
    const std::expected<ProbeResult, std::string>& probe)
{
    // A failed probe publishes Error with the probe's code on both sources and drops the session.
    if (!probe) {
        // The failure ends the session (its id is dropped), so its sources end with it: left running they
        // would outlive the game and refuse the next session's start.
        if (s.phase == CapturePhase::Capturing || s.phase == CapturePhase::Degraded || s.phase == CapturePhase::Finalizing)
            stop_sources(state);
        publish_current(state, generation,
            make_status(true, CapturePhase::Error, std::nullopt, false, std::nullopt, probe.error(),
                source(CaptureSourceState::Unavailable, probe.error()), source(CaptureSourceState::Unavailable, probe.error())));
        return;
    }
    // finalizing_since is read under its lock; if that lock is unavailable the grace never expires
    // on this tick.
    if (s.phase == CapturePhase::Finalizing) {
        auto now = state.clock->monotonic_ns();
        auto since = state.finalizing_since.with_locked([](std::optional<std::uint64_t>& at) { return at; }).value_or(std::nullopt);
        // After the grace, the sources stop and the session is dropped. A fresh probe supplies
        // `present`, so a game that came back starts on the next tick.
        if (since && elapsed_seconds(*since, now) >= kGraceSeconds) {
            stop_sources(state);
            auto fresh = probe_kovaak(*state.processes, *state.windows);
            publish_current(state, generation,
                make_status(true, CapturePhase::WaitingForKovaak, std::nullopt, fresh && fresh->present, std::nullopt,
                    std::nullopt, source(CaptureSourceState::Waiting), source(CaptureSourceState::Waiting)));
            return;
        }
    }
    // Present: Capturing gets upkeep, and Finalizing waits out its grace even if the game
    // returned. Every other phase, including Degraded and Error, tries start_capture.
    if (probe->present) {
        if (s.phase == CapturePhase::Capturing)
            return capturing_upkeep(state, generation, s, *probe);
        if (s.phase == CapturePhase::Finalizing)
            return;
        return start_capture(state, generation, s, *probe);
    }
    // The game has gone: Finalizing keeps the session id and the video status, with raw input
    // marked finalizing.
    if (s.phase == CapturePhase::Capturing || s.phase == CapturePhase::Degraded) {
        publish_current(state, generation,
            make_status(true, CapturePhase::Finalizing, s.capture_session_id, false, std::nullopt, std::nullopt,
                source(CaptureSourceState::Finalizing), s.video));
        return;
    }
    if (s.phase == CapturePhase::Finalizing)
        return;
    // No game and no session running: waiting, keeping any earlier session id for the next start.
    publish_current(state, generation,
        make_status(true, CapturePhase::WaitingForKovaak, s.capture_session_id, false, std::nullopt, std::nullopt,
            source(CaptureSourceState::Waiting), source(CaptureSourceState::Waiting)));
}

} // namespace

// Probes before taking any lock, so the process and window listings never run under
// decision_mutex.
void capture_monitor_tick(CaptureCoordinatorState& state)
{
    auto probe = probe_kovaak(*state.processes, *state.windows);
    // The generation and the status copy are read as one pair: switches change both under this lock.
    std::uint64_t generation = 0;
    CaptureCoordinatorStatus s;
    {
        std::lock_guard decisions(state.decision_mutex);
        generation = state.generation.load();
        s = capture_coordinator_status(state);
    }
    if (!s.enabled)
        return;
    // A switch-off or release is stopping the sources: this turn is skipped, the next tick decides. Only
    // another tick (a test's, beside the monitor's) is waited for.
    std::unique_lock sources(state.sources_mutex, std::defer_lock);
    // A pending stop makes the tick skip its turn; only another tick holding the sources is waited
    // out, in 1 ms steps.
    while (!sources.try_lock()) {
        if (state.stops_pending.load() > 0)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // A stop may have registered while the lock was being won; it goes first.
    if (state.stops_pending.load() > 0)
        return;
    // A switch between the status read and taking the sources makes this tick's copy stale.
    if (!still_current(state, generation))
        return;
    run_tick(state, generation, s, probe);
    // A switch-off that overlapped this tick may have stopped a source before the tick (re)started it.
    if (!still_current(state, generation))
        undo_stale_start(state);
}

// The count rises before the lock is requested, so a tick spinning on try_lock sees it and yields
// instead of taking the sources first.
StopSources::StopSources(CaptureCoordinatorState& state)
    : m_state(state)
{
    m_state.stops_pending.fetch_add(1);
    m_lock = std::unique_lock(m_state.sources_mutex);
}

// The lock is released before the count drops, so a waiting tick never sees zero pending while the
// sources are still held.
StopSources::~StopSources()
{
    m_lock.unlock();
    m_state.stops_pending.fetch_sub(1);
}

void capture_monitor_tick_for_test(CaptureCoordinatorState& state)
{
    capture_monitor_tick(state);
}

namespace {

// Holds the state only through one tick and its sleep; the weak pointer lets the state be released
// between turns, which ends the thread.
void capture_monitor_thread(std::shared_ptr<std::atomic<bool>> stop, std::weak_ptr<CaptureCoordinatorState> weak)
{
    while (!stop->load()) {
        auto state = weak.lock();
        if (!state)
            return;
        capture_monitor_tick(*state);
        // The period is read on every turn. Sleep slices are at most 20 ms, or the period if it is
        // shorter.
        auto period = state->environment.tick_period;
        // Sleep in short slices so a shutdown is noticed promptly.
        auto until = std::chrono::steady_clock::now() + period;
        while (!stop->load() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(period, std::chrono::milliseconds(20)));
        state.reset(); // may be the last reference: the state's release then runs on this thread
    }
}

} // namespace

// Turns capture on or off. Enabling is idempotent and starts the monitor thread once. Disabling
// publishes disabled at once and then stops both sources.
std::expected<CaptureCoordinatorStatus, std::string> set_capture_enabled(CaptureCoordinatorState& state, bool enabled)
{
    if (enabled) {
        std::lock_guard decisions(state.decision_mutex);
        if (auto code = control_failure_code(state))
            return std::unexpected(*code);
        // An already-enabled coordinator returns its current status without bumping the
        // generation.
        std::optional<CaptureCoordinatorStatus> already;
        std::optional<std::string> session;
        auto locked = state.status.with_locked([&](CaptureCoordinatorStatus& s) {
            if (s.enabled)
                already = s;
            // The previous session id is kept, so re-enabling resumes under the same id.
            session = s.capture_session_id;
        });
        if (!locked)
            return std::unexpected(std::string("capture coordinator state is unavailable"));
        if (already)
            return *already;
        // Bumped under decision_mutex, so a tick that read the old generation cannot publish over
        // this status.
        state.generation.fetch_add(1);
        publish_capture_status(state,
            make_status(true, CapturePhase::WaitingForKovaak, session, false, std::nullopt, std::nullopt,
                source(CaptureSourceState::Waiting), source(CaptureSourceState::Waiting)));
        std::optional<std::string> failure;
        // Spawned only when the slot is empty. The thread gets the stop flag and a weak pointer,
        // so it does not keep the state alive.
        auto slot = state.monitor_thread.with_locked([&](std::optional<JoinableThread>& thread) {
            if (thread)
                return;
            auto started = spawn_named_thread("mirelo-zandit-capture-coordinator",
                [stop = state.monitor_stop, weak = std::weak_ptr<CaptureCoordinatorState>(state.shared_from_this())] {
                    capture_monitor_thread(stop, weak);
                });
            if (!started)
                failure = "capture_monitor_unavailable";
            else
                thread = std::move(*started);
        });
        if (!slot)
            failure = "capture monitor state is unavailable";
        // Either failure publishes monitor_error_status, which leaves capture reported as not
        // enabled.
        if (failure) {
            publish_capture_status(state, monitor_error_status());
            return std::unexpected(*failure);
        }
        persist_capture_enabled(state.data_root, true);
        return capture_coordinator_status(state);
    }

    // Off: from here on no tick that began earlier may publish or keep what it starts. The disabled status
    // is out at once; the sources then stop with only the sources held, so status requests and ticks do
    // not wait behind the stops: a tick meanwhile skips its turn, and a release waits for them to end.
    StopSources sources(state);
    // Taken before decision_mutex, so a running tick finishes first and later ticks skip their
    // turn until the stops end.
    bool was_enabled = false;
    {
        std::lock_guard decisions(state.decision_mutex);
        was_enabled = capture_coordinator_status(state).enabled;
        // Later publishes from ticks that began earlier are refused from here on. The
        // raw-unhealthy timer is also reset, so a later session starts its count afresh.
        state.generation.fetch_add(1);
        (void)state.raw_unhealthy_since.with_locked([](std::optional<std::uint64_t>& since) { since.reset(); });
        publish_capture_status(state, disabled_status());
    }
    // Persisted only on a real on-to-off change.
    if (was_enabled)
        persist_capture_enabled(state.data_root, false);
    // A raw-input failure is returned at once, with the disabled status already published.
    if (auto raw = raw_input::set_raw_input_enabled(*state.raw_input, false); !raw)
        return std::unexpected(raw.error());
    {
        auto locked = state.window_capture->lock();
        if (!locked)
            return std::unexpected(std::string("window capture state is unavailable"));
        (void)window_capture::stop_window_capture(**locked);
    }
    return capture_coordinator_status(state);
}

} // namespace mz::capture_coordinator
