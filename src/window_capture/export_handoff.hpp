#pragma once
// The replay export hand-off between a control connection and the capture worker.
//
//   connection thread, window-capture lock held:
//     auto window = map_export_window(state, start_ms, end_ms);           // UTC ms -> capture pts
//     auto reply = queue_replay_export(state, window->start_pts_100ns, window->end_pts_100ns, clip_path);
//   connection thread, no lock:   reply->recv_for(50ms) ...               // one outcome or error
//   capture worker's intake:      the CaptureExportServer of make_replay_export_server() takes the
//                                 command, snapshots the replay buffer and starts the mux thread,
//                                 which writes the clip and answers on the reply channel.
//
// At most one mux thread runs per worker; a second command while it runs is refused with ExportBusy.
#include "lib/channel.hpp"
#include "lib/guarded.hpp"
#include "lib/named_thread.hpp"
#include "window_capture/capture_export_hook.hpp"
#include "replay/replay_export_types.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace mz::window_capture {

struct WindowCaptureState;

// What the mux thread sends back: the written clip's facts or the export's error.
using ExportReply = std::expected<ReplayExportOutcome, ReplayExportError>;
// Runs on the mux thread with an outcome that arrived after its waiter gave up (see abandon()).
using LateOutcomeAction = std::function<void(const ReplayExportOutcome&)>;

namespace detail {
struct ReplyHandOver {
    bool abandoned = false;
    LateOutcomeAction late;
};
using SharedHandOver = std::shared_ptr<Guarded<ReplyHandOver>>;
} // namespace detail

enum class ReplyDelivery { Delivered, HandedToLateAction, ReceiverGone };

class ExportReplyReceiver;

// The sending half of an export's one-shot reply channel (capacity 1, exactly one message).
class ExportReplySender {
public:
    ExportReplySender() = default;
    // Sends the one reply. When the waiter gave up through abandon(), an outcome goes to its late action
    // instead (run here, on the calling thread); otherwise the message is released.
    ReplyDelivery deliver(ExportReply reply);

private:
    friend std::pair<ExportReplySender, ExportReplyReceiver> make_export_reply_channel();
    Sender<ExportReply> m_sender;
    detail::SharedHandOver m_hand_over;
};

class ExportReplyReceiver {
public:
    ExportReplyReceiver() = default;
    Received<ExportReply> recv_for(std::chrono::nanoseconds timeout) { return m_receiver.recv_for(timeout); }
    // Stops waiting. A reply that was already sent is returned; otherwise a later outcome is handed to
    // `late` on the mux thread (a later error is only logged there). Closes the channel.
    std::optional<ExportReply> abandon(LateOutcomeAction late);

private:
    friend std::pair<ExportReplySender, ExportReplyReceiver> make_export_reply_channel();
    Receiver<ExportReply> m_receiver;
    detail::SharedHandOver m_hand_over;
};

std::pair<ExportReplySender, ExportReplyReceiver> make_export_reply_channel();

// The message of the worker's export-command channel (capacity 1).
struct ExportCommand {
    ExportReplySender reply;
    std::filesystem::path output_path;
    std::int64_t start_pts_100ns = 0;
    std::int64_t end_pts_100ns = 0; // exclusive
    // Written beside the clip and published after it (its receipt); none: the clip alone. Shared with
    // the waiter, which reads it once the reply has arrived.
    std::shared_ptr<ClipCompanion> companion;
    // When it was queued: the worker's log says how long the command waited to be taken.
    std::chrono::steady_clock::time_point queued_at = std::chrono::steady_clock::now();
};

struct ExportPtsWindow {
    std::int64_t start_pts_100ns = 0;
    std::int64_t end_pts_100ns = 0;
    bool operator==(const ExportPtsWindow&) const = default;
};

// Maps a UTC millisecond window onto the capture source timeline through the state's clock anchor and
// first frame time, in exact 128-bit arithmetic. Caller holds the window-capture lock; this takes the
// telemetry mutex briefly. Errors are the fixed texts ("capture window is invalid", ...).
std::expected<ExportPtsWindow, std::string> map_export_window(const WindowCaptureState& state, std::int64_t start_epoch_ms,
    std::int64_t end_epoch_ms);

// Offers one command to the running worker without waiting; the receiving half of its reply channel.
// Errors: "hardware window capture is not running" / "hardware window capture worker is unavailable"
// (CaptureUnavailable), "hardware replay export queue is busy" (ExportBusy). Caller holds the
// window-capture lock.
std::expected<ExportReplyReceiver, ReplayExportError> queue_replay_export(WindowCaptureState& state, std::int64_t start_pts_100ns,
    std::int64_t end_pts_100ns, std::filesystem::path output_path, std::shared_ptr<ClipCompanion> companion = nullptr);

// The export-in-flight count; saturating, left alone when its mutex is poisoned. Caller holds the
// window-capture lock. Each mark is paired with one clear.
void mark_export_in_flight(WindowCaptureState& state);
void clear_export_in_flight(WindowCaptureState& state);

// Any thread: snapshots the encoder's replay store for [start, end) (sharing its packets) with its
// sequence header in one hold of its lock, then copies the telemetry's resize events (an empty list when
// its mutex is poisoned).
std::expected<ReplayExportInput, ReplayExportError> build_replay_export_input(std::int64_t start_pts_100ns,
    std::int64_t end_pts_100ns, std::uint32_t width, std::uint32_t height, const records::CaptureClockAnchor& clock,
    const CaptureEncoder& encoder, const SharedTelemetry& telemetry);

// What a mux thread runs to write the clip and publish its companion (may be null); export_replay_mp4 in
// production.
using ReplayMuxWriter =
    std::function<std::expected<ReplayExportOutcome, ReplayExportError>(ReplayExportInput, std::filesystem::path, ClipCompanion*)>;
// Starts a mux thread; the system's error text when it cannot. On failure the body is released unrun.
using MuxThreadSpawner = std::function<std::expected<JoinableThread, std::string>(std::function<void()> body)>;

// Body of one mux thread: lowers its priority, writes the clip (any exception becomes the IoFailure
// "hardware replay export panicked"), logs the result, sets `answered` and delivers the reply (also when
// nobody waits any more): the export is over, only the delivery and the thread's ending are left. Never
// throws.
// `taken`: when the command was taken, so the log says how long the thread took to start.
void replay_export_mux_thread(ExportReplySender reply, std::filesystem::path output_path, ReplayExportInput input,
    std::shared_ptr<ClipCompanion> companion, const ReplayMuxWriter& write, std::chrono::steady_clock::time_point taken,
    std::atomic<bool>& answered);

struct ReplayExportServerOptions {
    ReplayMuxWriter write; // empty: export_replay_mp4
    MuxThreadSpawner spawn; // empty: a thread named "mz-clip-mux"
};

// The capture worker's export server (see CaptureExportServer).
std::unique_ptr<CaptureExportServer> make_replay_export_server(ReplayExportServerOptions options = {});

} // namespace mz::window_capture
