/*
 * Runs the line-based JSON control protocol on one accepted socket. handle_control_connection
 * reads without blocking under per-line deadlines and builds exactly one newline-terminated line,
 * which process_line parses, authenticates against the shared secret and validates. run_request
 * then serves status, export, release or raw-snapshot requests against the coordinator, reached
 * through a weak pointer. Every answer, success or error, goes out as one JSON object and a
 * newline. ConnectionSlot holds the socket and the activity, waiting and eviction flags that the
 * accept loop reads, and CloseLog rate-limits close messages per reason.
 */
#include "capture_coordinator/coordinator_internal.hpp"

#include "capture_coordinator/export_handler.hpp"
#include "lib/native_log.hpp"
#include "platform/clock/clock.hpp"
#include "records/control_request.hpp"
#include "records/raw_input_status.hpp"

#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace mz::capture_coordinator {

using records::JsonValue;

namespace {

// A line that already holds 16384 bytes without its newline is rejected and the connection closed,
// so a line can be at most this long, newline included.
constexpr std::size_t kMaxLine = 16384;

// Failure texts that reach the client verbatim as the error code; any other text is reported as
// capture_export_failed.
constexpr std::string_view kCodes[] = { "control_message_invalid", "control_auth_failed", "control_window_invalid",
    "capture_unavailable", "capture_session_mismatch", "raw_snapshot_unavailable", "raw_snapshot_busy", "raw_snapshot_failed",
    "raw_snapshot_timed_out", "capture_export_busy", "capture_export_timed_out", "capture_export_cancelled",
    "capture_coverage_gap", "managed_path_invalid", "capture_video_invalid", "capture_window_invalid" };

void log(const std::string& line)
{
    log_line(line);
}

// Maps the common socket errno values to a label for the read-failure log line; anything else is
// "Other".
std::string error_kind(int error)
{
    switch (error) {
    case ECONNRESET: return "ConnectionReset";
    case ECONNABORTED: return "ConnectionAborted";
    case EPIPE: return "BrokenPipe";
    case ENOTCONN: return "NotConnected";
    case EINTR: return "Interrupted";
    default: return "Other";
    }
}

// Compares without an early exit, so the time taken does not tell how much of the secret matched.
bool secrets_equal(std::string_view a, std::string_view b)
{
    // Inputs of different length return at once; only equal-length inputs run the full loop.
    if (a.size() != b.size())
        return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

JsonValue error_response(std::string_view result_type, std::string_view text)
{
    std::string code = "capture_export_failed";
    // A status request, or a read failure of any request type, always reports capture_unavailable.
    // Otherwise, for example, an export that fails with "window capture state is unavailable"
    // matches no known code and becomes capture_export_failed.
    if (result_type == "statusResult" || text == "control_read_failed") {
        code = "capture_unavailable";
    } else {
        for (auto known : kCodes)
            if (text == known)
                code = std::string(text);
    }
    // Only the code is sent; the free failure text stays in the log.
    return JsonValue::object({ { "code", JsonValue::string(code) }, { "ok", JsonValue::boolean(false) },
        { "type", JsonValue::string(std::string(result_type)) } });
}

bool write_all(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE.
        // Partial sends loop until all bytes are out, and a zero-byte send counts as failure.
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes.remove_prefix(std::size_t(n));
    }
    return true;
}

bool write_control_response(int fd, const JsonValue& answer, std::chrono::steady_clock::time_point started)
{
    auto text = answer.dump();
    // `started` is the accept time or the previous answer's time, so this measures the whole wait
    // for the line plus its handling. Anything over 10 s logs the answer's type, ok flag and size.
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    if (elapsed > 10000) {
        const auto* type = answer.find("type");
        const auto* ok = answer.find("ok");
        log("[capture-export] conn: slow response type=" + (type && type->as_string() ? *type->as_string() : std::string("?"))
            + " ok=" + (ok && ok->as_bool() && *ok->as_bool() ? "true" : "false") + " bytes=" + std::to_string(text.size())
            + " elapsed_ms=" + std::to_string(elapsed));
    }
    // The newline terminates the answer for the client, which reads one JSON object per line.
    if (!write_all(fd, text) || !write_all(fd, "\n")) {
        log("[capture-export] conn: response write failed: " + std::string(std::strerror(errno)));
        return false;
    }
    return true;
}

// Allows only ASCII letters, digits, '_' and '-', with the length inside [min, max]. Request ids
// may be 1 to 64 characters and session ids 8 to 128.
bool control_id_is_valid(std::string_view id, std::size_t min, std::size_t max)
{
    if (id.size() < min || id.size() > max)
        return false;
    for (char c : id)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '-'))
            return false;
    return true;
}

JsonValue status_answer(std::string_view type, const records::CaptureCoordinatorStatus& status)
{
    return JsonValue::object({ { "ok", JsonValue::boolean(true) }, { "status", records::to_json_value(status) },
        { "type", JsonValue::string(std::string(type)) } });
}

std::expected<JsonValue, std::string> run_request(const records::ControlRequestWire& request, const ConnectionContext& context)
{
    // A coordinator that has already been destroyed answers capture_unavailable rather than
    // failing.
    auto coordinator = context.coordinator.lock();
    if (!coordinator)
        return std::unexpected(std::string("capture_unavailable"));
    auto& state = *coordinator;
    if (std::holds_alternative<records::StatusRequest>(request))
        return status_answer("statusResult", capture_coordinator_status(state));
    if (const auto* r = std::get_if<records::ExportReplayRequest>(&request)) {
        ExportReplayCall call { r->request_id, r->capture_session_id, r->run_id, r->start_epoch_ms, r->end_epoch_ms };
        return handle_export(call, std::move(coordinator));
    }
    if (const auto* r = std::get_if<records::ReleaseCaptureSessionRequest>(&request)) {
        // Ordered with switching capture off through the sources (a switch-off must not be overwritten by
        // the enabled status this publishes); the decisions themselves are locked only around the checks
        // and the publication, so status requests and ticks do not wait behind the stops.
        StopSources sources(state);
        // The generation is read under the decision lock and compared again after the stops. If a
        // switch happened in between, the request answers a mismatch instead of publishing a
        // status that is already stale.
        std::uint64_t generation = 0;
        {
            std::lock_guard decisions(state.decision_mutex);
            auto s = capture_coordinator_status(state);
            // A release is accepted only while finalizing, and only for the session id that is
            // currently published.
            if (s.phase != records::CapturePhase::Finalizing || s.capture_session_id != r->capture_session_id)
                return std::unexpected(std::string("capture_session_mismatch"));
            generation = state.generation.load();
        }
        {
            auto locked = state.window_capture->lock();
            // This text matches no known code, so the client sees capture_export_failed.
            if (!locked)
                return std::unexpected(std::string("window capture state is unavailable"));
            (void)window_capture::stop_window_capture(**locked);
        }
        (void)raw_input::set_raw_input_enabled(*state.raw_input, false);
        auto probe = probe_kovaak(*state.processes, *state.windows);
        if (!probe)
            return std::unexpected(probe.error());
        // The published status has first field true, phase WaitingForKovaak, the probe's presence
        // flag, and both sources Waiting.
        records::CaptureCoordinatorStatus next { true, records::CapturePhase::WaitingForKovaak, std::nullopt, probe->present,
            std::nullopt, std::nullopt, { records::CaptureSourceState::Waiting, std::nullopt },
            { records::CaptureSourceState::Waiting, std::nullopt } };
        // Taken again, still inside StopSources, so the generation check and the publication form
        // one decision.
        std::lock_guard decisions(state.decision_mutex);
        if (state.generation.load() != generation)
            return std::unexpected(std::string("capture_session_mismatch"));
        publish_capture_status(state, next);
        return status_answer("releaseCaptureSessionResult", next);
    }
    // Status, export and release have all returned above, so the remaining request is read as a
    // flush.
    const auto& r = std::get<records::FlushRawSnapshotRequest>(request);
    auto s = capture_coordinator_status(state);
    if (s.capture_session_id != r.capture_session_id)
        return std::unexpected(std::string("capture_session_mismatch"));
    using records::CapturePhase;
    using records::CaptureSourceState;
    // A snapshot needs the session in Capturing, Finalizing or Degraded and the raw source in
    // Capturing or Finalizing. For example, Degraded with the raw source Waiting answers
    // raw_snapshot_unavailable.
    bool phase_ok = s.phase == CapturePhase::Capturing || s.phase == CapturePhase::Finalizing || s.phase == CapturePhase::Degraded;
    bool raw_ok = s.raw.state == CaptureSourceState::Capturing || s.raw.state == CaptureSourceState::Finalizing;
    if (!phase_ok || !raw_ok)
        return std::unexpected(std::string("raw_snapshot_unavailable"));
    auto receipt = raw_input::request_raw_snapshot(*state.raw_input);
    if (!receipt)
        return std::unexpected(receipt.error());
    return JsonValue::object({ { "captureSessionId", JsonValue::string(r.capture_session_id) }, { "ok", JsonValue::boolean(true) },
        { "snapshot", records::to_json_value(*receipt) }, { "type", JsonValue::string("flushRawSnapshotResult") } });
}

// Error answers carry the result type of the request that was asked; controlError is the fallback
// after the switch.
std::string_view result_type(const records::ControlRequestWire& request)
{
    switch (records::control_request_kind(request)) {
    case records::ControlRequestKind::Status: return "statusResult";
    case records::ControlRequestKind::ExportReplay: return "exportReplayResult";
    case records::ControlRequestKind::ReleaseCaptureSession: return "releaseCaptureSessionResult";
    case records::ControlRequestKind::FlushRawSnapshot: return "flushRawSnapshotResult";
    }
    return "controlError";
}

const std::string& secret_of(const records::ControlRequestWire& request)
{
    // Every request alternative carries a secret field, so the secret is checked before anything
    // else about the request.
    return std::visit([](const auto& r) -> const std::string& { return r.secret; }, request);
}

// Answers one complete line; false when the connection must close.
bool process_line(int fd, const std::string& line, const ConnectionContext& context,
    std::chrono::steady_clock::time_point started, ConnectionSlot& slot)
{
    // A rejection answers and keeps the connection open; it returns false only when that answer
    // cannot be written.
    auto reject = [&](std::string_view text) {
        log("[capture-export] conn: request rejected: " + std::string(text));
        return write_control_response(fd, error_response("controlError", text), started);
    };
    auto request = records::parse_control_request(line);
    if (!request)
        return reject("control_message_invalid");
    if (!secrets_equal(secret_of(*request), context.secret))
        return reject("control_auth_failed");
    // Set once the secret matches and never cleared. From then on the connection gets the line
    // deadline and idle limit instead of the first-line budget, even if later lines fail.
    slot.authenticated.store(true);
    if (const auto* r = std::get_if<records::ExportReplayRequest>(&*request)) {
        // A run id of 0 is rejected. The window must be strictly increasing, so equal start and
        // end answer control_window_invalid.
        if (r->run_id == 0 || !control_id_is_valid(r->request_id, 1, 64) || !control_id_is_valid(r->capture_session_id, 8, 128))
            return reject("control_message_invalid");
        if (!(r->start_epoch_ms < r->end_epoch_ms))
            return reject("control_window_invalid");
    }
    if (const auto* r = std::get_if<records::ReleaseCaptureSessionRequest>(&*request);
        r && !control_id_is_valid(r->capture_session_id, 8, 128))
        return reject("control_message_invalid");
    if (const auto* r = std::get_if<records::FlushRawSnapshotRequest>(&*request);
        r && !control_id_is_valid(r->capture_session_id, 8, 128))
        return reject("control_message_invalid");

    auto type = result_type(*request);
    auto answer = run_request(*request, context);
    if (!answer) {
        log("[capture-export] conn: request failed: " + answer.error());
        return write_control_response(fd, error_response(type, answer.error()), started);
    }
    return write_control_response(fd, *answer, started);
}

} // namespace

// last_active starts at the accept time, so a connection that has sent nothing ranks by when it
// arrived.
ConnectionSlot::ConnectionSlot(int fd)
    : accepted(std::chrono::steady_clock::now())
    , last_active(accepted.time_since_epoch().count())
    , m_socket(fd)
{
}

void ConnectionSlot::shut_down()
{
    // Under the lock, so the descriptor cannot have been closed and handed to another socket meanwhile.
    std::lock_guard lock(m_mutex);
    if (m_open)
        (void)::shutdown(m_socket, SHUT_RDWR);
}

// Closing twice is harmless: m_open guards the descriptor, and closed() reports false from then
// on.
void ConnectionSlot::close()
{
    std::lock_guard lock(m_mutex);
    if (m_open)
        ::close(m_socket);
    m_open = false;
}

bool ConnectionSlot::closed()
{
    std::lock_guard lock(m_mutex);
    return !m_open;
}

// The first line for a reason is always written. Repeats within 10 s are only counted; for
// example, one at 0 s is logged, three between 2 and 8 s are held back, and one at 12 s logs "(and
// 3 more since the last line)" and resets the count.
void CloseLog::closed(const std::string& reason)
{
    constexpr auto kEvery = std::chrono::seconds(10);
    auto now = std::chrono::steady_clock::now();
    std::string line;
    {
        std::lock_guard lock(m_mutex);
        auto [entry, first] = m_entries.try_emplace(reason);
        if (!first && now - entry->second.last < kEvery) {
            ++entry->second.held_back;
            return;
        }
        line = "[capture-control] connection closed: " + reason;
        if (entry->second.held_back > 0)
            line += " (and " + std::to_string(entry->second.held_back) + " more since the last line)";
        entry->second = { now, 0 };
    }
    // Written outside the mutex so a slow log does not block other connections closing.
    log_line(line);
}

void handle_control_connection(ConnectionSlot& slot, const ConnectionContext& context)
{
    using Clock = std::chrono::steady_clock;
    const int fd = slot.fd();
    int on = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);

    auto reject = [&](std::string_view text, Clock::time_point started) {
        log("[capture-export] conn: request rejected: " + std::string(text));
        (void)write_control_response(fd, error_response("controlError", text), started);
    };
    auto close_for = [&](const std::string& reason) {
        context.close_log->closed(reason);
        slot.close();
    };
    auto whole = [](std::chrono::milliseconds limit) {
        // Formats a limit for close reasons: 5000 ms gives "5s", 1500 ms gives "1500ms".
        return limit.count() % 1000 == 0 ? std::to_string(limit.count() / 1000) + "s" : std::to_string(limit.count()) + "ms";
    };

    std::string line;
    // The first line is timed from the accept, so a connection that never speaks cannot hold a slot.
    Clock::time_point started = slot.accepted;
    for (;;) {
        line.clear();
        std::optional<Clock::time_point> first_byte;
        bool complete = false;
        while (!complete) {
            // Until the secret was shown, each line must be whole within the first-line budget (from the
            // accept, then from the previous answer). After that a line may take the line deadline from
            // its first byte, and a connection may wait up to the idle limit between lines.
            Clock::time_point deadline;
            std::string reason;
            if (!slot.authenticated.load()) {
                deadline = started + context.first_line_budget;
                reason = "no whole line within " + whole(context.first_line_budget) + " before the secret was shown";
            } else if (first_byte) {
                deadline = *first_byte + context.line_deadline;
                reason = "line not whole within " + whole(context.line_deadline);
            } else {
                deadline = started + context.idle_limit;
                reason = "idle for " + whole(context.idle_limit);
            }
            auto now = Clock::now();
            // Once the deadline passes, a partial line gets a control_message_invalid answer
            // before the close; an empty one closes silently.
            if (now >= deadline) {
                if (!line.empty())
                    reject("control_message_invalid", started);
                close_for(reason);
                return;
            }
            char buffer[1024];
            // The read never blocks, so waiting happens in poll below, where the deadline and the
            // stop flag are checked.
            ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                // Marks the connection as idle, which makes it eligible for eviction by the accept
                // loop.
                slot.waiting.store(true);
                // Wake at least every read time-out to notice a stop.
                auto wait = std::min(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now)
                        + std::chrono::milliseconds(1),
                    context.read_timeout);
                pollfd ready { fd, POLLIN, 0 };
                // The stop flag is checked only when poll times out; arriving data simply goes
                // back to the read.
                if (::poll(&ready, 1, int(wait.count())) == 0 && context.stop->load()) {
                    slot.close();
                    return;
                }
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                int error = errno;
                log("[capture-export] control read failed: kind=" + error_kind(error) + " raw_os_error=Some("
                    + std::to_string(error) + ")");
                reject("control_read_failed", started);
                slot.close();
                return;
            }
            // End of stream: after an eviction, shut_down makes the read return 0 here, so the
            // eviction reason is logged. Otherwise a partial line is answered as invalid.
            if (n == 0) {
                if (slot.evicted.load())
                    close_for("connection limit reached; the least recently active connection made room");
                else if (line.empty())
                    log("[capture-export] conn: peer closed, cleaning up");
                else
                    reject("control_message_invalid", started);
                slot.close();
                return;
            }
            slot.mark_active();
            if (!first_byte)
                first_byte = Clock::now();
            // Bytes after a newline in the same read are rejected, so a client must wait for each
            // answer before sending the next line. For example, "a\nb" in one read is refused.
            for (ssize_t i = 0; i < n; ++i) {
                if (line.size() >= kMaxLine) {
                    reject("control_message_invalid", started);
                    slot.close();
                    return;
                }
                line += buffer[i];
                if (buffer[i] == '\n') {
                    if (i != n - 1) {
                        reject("control_message_invalid", started);
                        slot.close();
                        return;
                    }
                    complete = true;
                }
            }
        }
        // Cleared while the line is answered, so a connection that is busy is never the one
        // evicted.
        slot.waiting.store(false);
        // process_line returns false only when an answer could not be written.
        if (!process_line(fd, line, context, started, slot)) {
            slot.close();
            return;
        }
        slot.mark_active();
        // The next line's first-line budget or idle limit is measured from this answer.
        started = Clock::now();
    }
}

} // namespace mz::capture_coordinator
