/*
 * Holds the coordinator's shared status, a bounded history of status events, the persisted
 * capture-enabled choice, and the coordinator's start and stop. Every read or write of shared
 * state goes through with_locked on a field of CaptureCoordinatorState, and a lock that yields
 * nothing is treated as unavailable: readers fall back to an error status or an empty result, and
 * writers give up. publish_capture_status is the only function here that replaces the current
 * status, and it also feeds the event ring and the finalizing timer. create_capture_coordinator
 * builds the state and starts the control server. shutdown_capture_coordinator, also run by the
 * destructor, raises the stop flag, then stops the server, then joins the monitor thread.
 */
#include "capture_coordinator/coordinator_internal.hpp"
#include "capture_coordinator/export_handler.hpp"

#include "lib/atomic_file.hpp"
#include "lib/native_log.hpp"
#include "lib/text.hpp"
#include "platform/clock/clock.hpp"
#include "platform/processes/processes.hpp"
#include "platform/window_probe/window_probe.hpp"
#include "capture_coordinator/stored_choice.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace mz::capture_coordinator {

using records::CaptureCoordinatorStatus;
using records::CapturePhase;
using records::CaptureSourceState;
using records::CaptureStatusEvent;

namespace {

// Most status events kept for diagnostics; once a push brings the ring to 65, append_status_event
// drops the oldest.
constexpr std::size_t kEventRingCapacity = 64;

// The whole file, or the system's error text ("Is a directory (os error 21)").
std::expected<std::string, std::string> read_small_file(const std::filesystem::path& path)
{
    // O_CLOEXEC keeps the descriptor out of any child process started while it is open.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::unexpected(std::string(std::strerror(errno)) + " (os error " + std::to_string(errno) + ")");
    std::string out;
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A read interrupted by a signal is retried rather than reported.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            // errno is saved before close, which may overwrite it.
            int error = errno;
            ::close(fd);
            return std::unexpected(std::string(std::strerror(error)) + " (os error " + std::to_string(error) + ")");
        }
        // Reading stops at end of file or once more than 1 MiB (1 << 20 bytes) is held. The check
        // runs before the append, so the text can exceed that by up to one 4096-byte buffer.
        if (n == 0 || out.size() > (1u << 20))
            break;
        out.append(buffer, std::size_t(n));
    }
    ::close(fd);
    return out;
}

std::string session_text(const std::optional<std::string>& id)
{
    // An id "abc" becomes Some("abc"); no id becomes None.
    return id ? "Some(\"" + *id + "\")" : std::string("None");
}

// Returned when the status lock yields nothing: an Error phase with both sources Unavailable, so
// callers still get a complete status.
CaptureCoordinatorStatus unavailable_status()
{
    CaptureCoordinatorStatus s;
    s.phase = CapturePhase::Error;
    s.reason = "capture coordinator state is unavailable";
    s.raw = { CaptureSourceState::Unavailable, std::string("coordinator_state_unavailable") };
    s.video = { CaptureSourceState::Unavailable, std::string("coordinator_state_unavailable") };
    return s;
}

} // namespace

void coordinator_log(const std::string& line)
{
    log_line(line);
}

CaptureCoordinatorStatus capture_coordinator_status(CaptureCoordinatorState& state)
{
    // The status is copied under its lock, and the lock is released before anything else is read.
    // A nullopt copy means the lock gave nothing.
    auto copy = state.status.with_locked([](CaptureCoordinatorStatus& s) { return s; });
    if (!copy)
        return unavailable_status();
    // A disabled status with no reason of its own reports the control failure code, e.g.
    // capture_control_bind_failed after the server could not start. An enabled status never gets
    // one here.
    if (!copy->enabled && !copy->reason)
        copy->reason = control_failure_code(state);
    return *copy;
}

void append_status_event(CaptureCoordinatorState& state, CaptureStatusEvent event)
{
    (void)state.status_events.with_locked([&](std::deque<CaptureStatusEvent>& ring) {
        ring.push_back(std::move(event));
        while (ring.size() > kEventRingCapacity)
            ring.pop_front();
    });
}

void publish_capture_status(CaptureCoordinatorState& state, CaptureCoordinatorStatus next)
{
    // The event is built under the status lock but appended only after that lock is released, so
    // the status and event locks are never held together.
    std::optional<CaptureStatusEvent> event;
    CapturePhase old_phase {};
    auto stored = state.status.with_locked([&](CaptureCoordinatorStatus& current) {
        old_phase = current.phase;
        if (current.phase != next.phase)
            coordinator_log("[capture-export] phase " + std::string(records::log_name(current.phase)) + " -> "
                + std::string(records::log_name(next.phase)) + " session=" + session_text(next.capture_session_id));
        // An event is recorded only when something in the status changed; publishing an equal
        // status adds no event. The event's reason is passed through clamp_reason_text.
        if (!(current == next)) {
            event = CaptureStatusEvent { state.clock->utc_now_ms(), next.phase,
                next.reason ? std::optional<std::string>(clamp_reason_text(*next.reason)) : std::nullopt,
                next.kovaak_process_present, next.raw.state, next.video.state };
        }
        current = next;
    });
    // If the lock yielded nothing, no status was stored, so neither the finalizing time nor the
    // event is touched.
    if (!stored)
        return;
    // finalizing_since holds the monotonic time at which the phase became Finalizing and is
    // cleared when the phase leaves it. A Finalizing to Finalizing publish keeps the first time.
    bool entering = old_phase != CapturePhase::Finalizing && next.phase == CapturePhase::Finalizing;
    bool leaving = old_phase == CapturePhase::Finalizing && next.phase != CapturePhase::Finalizing;
    if (entering || leaving) {
        auto now = state.clock->monotonic_ns();
        (void)state.finalizing_since.with_locked([&](std::optional<std::uint64_t>& since) {
            if (entering)
                since = now;
            else
                since.reset();
        });
    }
    if (event)
        append_status_event(state, std::move(*event));
}

std::vector<CaptureStatusEvent> capture_status_for_diagnostics(CaptureCoordinatorState& state)
{
    auto events = state.status_events.with_locked([](std::deque<CaptureStatusEvent>& ring) {
        return std::vector<CaptureStatusEvent>(ring.begin(), ring.end());
    });
    // Oldest event first; empty when the ring's lock yields nothing.
    return events.value_or(std::vector<CaptureStatusEvent> {});
}

std::optional<std::string> control_failure_code(CaptureCoordinatorState& state)
{
    // nullopt both when no failure was recorded and when the lock yields nothing.
    return state.control_failure.with_locked([](std::optional<std::string>& code) { return code; }).value_or(std::nullopt);
}

void persist_capture_enabled(const std::filesystem::path& data_root, bool enabled)
{
    // Failures are only logged, and callers get no result. The file holds {"enabled":true} or
    // {"enabled":false}, which stored_capture_choice reads back.
    std::string message;
    std::error_code ec;
    std::filesystem::create_directories(data_root, ec);
    if (ec) {
        message = "capture enabled persistence failed: " + ec.message();
    } else if (auto written = write_file_atomically(data_root / "capture-enabled.json",
                   std::string_view(enabled ? "{\"enabled\":true}" : "{\"enabled\":false}"));
        !written) {
        message = "capture enabled persistence failed: " + written.error().text();
    }
    if (!message.empty())
        coordinator_log("[capture-enabled] persistence failed: " + message);
}

SharedCoordinator create_capture_coordinator(std::filesystem::path data_root, raw_input::RawInputStateRef raw_input,
    window_capture::SharedWindowCaptureState window_capture, CoordinatorEnvironment environment)
{
    // A relative or uncreatable data root is only logged. Creation continues, and later path
    // operations report their own errors.
    if (!data_root.is_absolute())
        coordinator_log("[capture-coordinator] capture data root is not absolute: " + data_root.string()
            + " —— continuing; per-path failures surface at use sites");
    std::error_code ec;
    std::filesystem::create_directories(data_root, ec);
    if (ec)
        coordinator_log("[capture-coordinator] capture data root creation failed: " + ec.message()
            + " —— continuing; per-path failures surface at use sites");
    // Leftover partial clips are swept before any state or control server exists.
    remove_orphaned_export_partials(data_root);

    auto state = std::make_shared<CaptureCoordinatorState>();
    state->data_root = std::move(data_root);
    state->raw_input = std::move(raw_input);
    state->window_capture = std::move(window_capture);
    // Null environment hooks fall back to the system clock, process lister and window lister.
    // These pointers are read before environment is moved into the state.
    state->clock = environment.clock ? environment.clock : &platform::system_clock();
    state->processes = environment.processes ? environment.processes : &platform::system_process_lister();
    state->windows = environment.windows ? environment.windows : &platform::system_window_lister();
    state->environment = std::move(environment);
    // Seeds the history with a Disabled event. The clock must already be set, since utc_now_ms is
    // read here.
    append_status_event(*state,
        CaptureStatusEvent { state->clock->utc_now_ms(), CapturePhase::Disabled, std::nullopt, false,
            CaptureSourceState::Disabled, CaptureSourceState::Disabled });

    auto server = start_capture_control(state, state->environment);
    if (server) {
        auto stored = state->control_server.with_locked([&](std::unique_ptr<ControlServer>& slot) { slot = std::move(*server); });
        // A server that cannot be stored is stopped at once and recorded with the same code as a
        // failed start.
        if (!stored) {
            coordinator_log("[capture-coordinator] capture control state poisoned after bind, capture degraded disabled");
            stop_capture_control(**server);
            (void)state->control_failure.with_locked([](std::optional<std::string>& code) { code = "capture_control_bind_failed"; });
        }
    } else {
        // After a start failure the coordinator keeps running without a server. The recorded code
        // surfaces as the disabled reason, and capture_control_endpoint reports the server
        // unavailable.
        coordinator_log("[capture-control] " + server.error() + ", capture degraded disabled");
        (void)state->control_failure.with_locked([](std::optional<std::string>& code) { code = "capture_control_bind_failed"; });
    }
    return state;
}

namespace {

// The stored choice: nullopt when the file is absent; an error text when it cannot be read or parsed.
std::expected<std::optional<bool>, std::string> stored_capture_choice(const std::filesystem::path& data_root)
{
    auto path = data_root / "capture-enabled.json";
    std::error_code ec;
    // An exists error (ec set) falls through to the read, so it surfaces as an unreadable-file
    // error rather than as an absent file.
    if (!std::filesystem::exists(path, ec) && !ec)
        return std::optional<bool> {};
    auto text = read_small_file(path);
    if (!text)
        return std::unexpected("stored state unreadable: " + text.error());
    auto parsed = read_stored_capture_enabled(*text);
    if (!parsed)
        return std::unexpected("stored state malformed: " + parsed.error());
    return std::optional<bool>(*parsed);
}

} // namespace

void restore_capture_enabled(const SharedCoordinator& coordinator)
{
    auto stored = stored_capture_choice(coordinator->data_root);
    if (!stored) {
        coordinator_log("[capture-enabled] " + stored.error() + ", staying disabled");
        return;
    }
    // Only a stored true enables capture. An absent file or a stored false leaves capture as it
    // is, and a read or parse error is only logged.
    if (!stored->value_or(false))
        return;
    // Errors from set_capture_enabled are logged, not returned.
    if (auto on = set_capture_enabled(*coordinator, true); on)
        coordinator_log("[capture-enabled] restored enabled=true from persisted state");
    else
        coordinator_log("[capture-enabled] restore failed, staying disabled: " + on.error());
}

std::expected<records::CaptureCoordinatorStatus, std::string> enable_capture_unless_turned_off(CaptureCoordinatorState& state)
{
    // Only a readable "off" is the user's choice; an absent or damaged file is no opt-out.
    if (auto stored = stored_capture_choice(state.data_root); stored && *stored == false)
        return capture_coordinator_status(state);
    return set_capture_enabled(state, true);
}

std::expected<CaptureControlEndpoint, std::string> capture_control_endpoint(CaptureCoordinatorState& state)
{
    // Two failures are told apart. A lock that yields nothing gives "state is unavailable"; an
    // empty slot, with no server or one already shut down, gives "server is unavailable".
    auto endpoint =
        state.control_server.with_locked([](std::unique_ptr<ControlServer>& slot) -> std::expected<CaptureControlEndpoint, std::string> {
            if (!slot)
                return std::unexpected(std::string("capture control server is unavailable"));
            return control_server_endpoint(*slot);
        });
    if (!endpoint)
        return std::unexpected(std::string("capture control state is unavailable"));
    return *endpoint;
}

void shutdown_capture_coordinator(CaptureCoordinatorState& state)
{
    // The stop flag is raised before the join below. Export waits also read this flag to log that
    // they are draining.
    state.monitor_stop->store(true);
    (void)state.control_server.with_locked([](std::unique_ptr<ControlServer>& slot) {
        // Moving the server out leaves the slot empty, so a second shutdown, such as the
        // destructor after an explicit call, finds nothing to stop.
        if (auto server = std::move(slot))
            stop_capture_control(*server);
    });
    (void)state.monitor_thread.with_locked([](std::optional<JoinableThread>& slot) {
        if (!slot)
            return;
        // The slot is emptied before the join, so later calls find no thread.
        auto thread = std::move(*slot);
        slot.reset();
        // The last reference can be released on the monitor thread itself: it must not wait for itself.
        if (thread.is_current_thread()) {
            thread.detach();
            return;
        }
        // The wait is capped at 80 seconds. A false result is only logged, and shutdown continues.
        if (!join_with_deadline(std::move(thread), std::chrono::seconds(80)))
            coordinator_log("[capture-coordinator] monitor thread did not exit within 80s; detached");
    });
}

CaptureCoordinatorState::~CaptureCoordinatorState()
{
    // Destruction runs the same shutdown, so releasing the last SharedCoordinator also stops the
    // server and the monitor thread.
    shutdown_capture_coordinator(*this);
}

const std::filesystem::path& coordinator_data_root(const CaptureCoordinatorState& state)
{
    return state.data_root;
}

} // namespace mz::capture_coordinator
