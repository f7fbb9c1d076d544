// The capture worker's side of the hand-off: the reply channel, the export input, the mux thread and the
// export server that keeps at most one mux thread per worker.
#include "window_capture/export_handoff.hpp"

#include "lib/native_log.hpp"
#include "lib/thread_priority.hpp"
#include "window_capture/capture_encoder.hpp"
#include "replay/mp4_writer.hpp"
#include "replay/receipt_fingerprint.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <optional>
#include <vector>

namespace mz::window_capture {

using K = ReplayExportErrorKind;

std::pair<ExportReplySender, ExportReplyReceiver> make_export_reply_channel()
{
    auto [sender, receiver] = make_channel<ExportReply>(1);
    auto hand_over = std::make_shared<Guarded<detail::ReplyHandOver>>();
    std::pair<ExportReplySender, ExportReplyReceiver> ends;
    ends.first.m_sender = std::move(sender);
    ends.first.m_hand_over = hand_over;
    ends.second.m_receiver = std::move(receiver);
    ends.second.m_hand_over = std::move(hand_over);
    return ends;
}

ReplyDelivery ExportReplySender::deliver(ExportReply reply)
{
    if (!m_hand_over)
        return ReplyDelivery::ReceiverGone;
    // The send and the waiter's abandon() are decided under one lock, so an outcome is either received
    // or handed to the late action, never lost between the two.
    LateOutcomeAction late;
    auto sent = m_hand_over->with_locked([&](detail::ReplyHandOver& state) {
        if (state.abandoned) {
            late = std::move(state.late);
            return false;
        }
        return m_sender.try_send(std::move(reply)).has_value();
    });
    m_sender.reset();
    if (sent && *sent)
        return ReplyDelivery::Delivered;
    if (late && reply.has_value()) {
        late(*reply);
        return ReplyDelivery::HandedToLateAction;
    }
    return ReplyDelivery::ReceiverGone;
}

std::optional<ExportReply> ExportReplyReceiver::abandon(LateOutcomeAction late)
{
    std::optional<ExportReply> already;
    if (m_hand_over) {
        (void)m_hand_over->with_locked([&](detail::ReplyHandOver& state) {
            auto got = m_receiver.try_recv();
            if (got.status == RecvStatus::Value) {
                already = std::move(*got.value);
                return;
            }
            state.abandoned = true;
            state.late = std::move(late);
        });
    }
    m_receiver.close();
    return already;
}

std::expected<ReplayExportInput, ReplayExportError> build_replay_export_input(std::int64_t start_pts_100ns,
    std::int64_t end_pts_100ns, std::uint32_t width, std::uint32_t height, const records::CaptureClockAnchor& clock,
    const CaptureEncoder& encoder, const SharedTelemetry& telemetry)
{
    const ReplayExportError unavailable { "automatic replay encoder is unavailable", K::CaptureUnavailable };
    Guarded<ReplayStore>* store = encoder.replay_store();
    if (!store)
        return std::unexpected(unavailable);
    // The packets and the header in one hold of the lock, so they belong to the same stream; the bytes
    // are shared, not copied, so the encoder waits for no more than the references.
    ReplayExportInput input;
    auto taken = store->with_locked([&](const ReplayStore& s) -> std::expected<void, ReplayBufferError> {
        auto snapshot = snapshot_replay_window(s.buffer, start_pts_100ns, end_pts_100ns);
        if (!snapshot)
            return std::unexpected(snapshot.error());
        input.snapshot = std::move(*snapshot);
        input.sequence_header = SharedBytes::copy_of(s.sequence_header);
        return {};
    });
    if (!taken)
        return std::unexpected(unavailable);
    if (!*taken)
        return std::unexpected(replay_export_error_from_snapshot(taken->error()));

    input.clock = clock;
    if (telemetry) {
        (void)telemetry->with_locked([&](const CaptureTelemetry& t) {
            for (const auto& [time, event] : t.resize_events)
                input.geometry_events.push_back({ event.at_utc_ms, event.src_width, event.src_height, event.dst_x, event.dst_y,
                    event.dst_width, event.dst_height, event.scale });
        });
    }
    input.width = width;
    input.height = height;
    return input;
}

namespace {

std::string ms_text(double ms)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", ms);
    return text;
}

// The system's file operations, timing the writes and the syncs, so the log says where an export's
// time went: also the checks and the plan before the first open, and the wait for the hash and for the
// receipt written beside the sync, between the clip's fsync and its close.
class TimedFileOps final : public platform::FileOps {
public:
    double write_ms = 0, sync_ms = 0, dir_sync_ms = 0, writeback_ms = 0, before_open_ms = -1, hash_wait_ms = 0;

    platform::SysResult<int> open(const std::filesystem::path& p, int flags, mode_t mode) override
    {
        if (before_open_ms < 0)
            before_open_ms = since(m_began);
        return m_real.open(p, flags, mode);
    }
    platform::SysResult<> write_all(int fd, std::span<const std::byte> b) override
    {
        return timed(write_ms, [&] { return m_real.write_all(fd, b); });
    }
    platform::SysResult<> write_all_pieces(int fd, std::span<const std::span<const std::byte>> pieces) override
    {
        return timed(write_ms, [&] { return m_real.write_all_pieces(fd, pieces); });
    }
    platform::SysResult<> start_writeback(int fd, off_t offset, off_t length) override
    {
        return timed(writeback_ms, [&] { return m_real.start_writeback(fd, offset, length); });
    }
    platform::SysResult<> fsync(int fd) override
    {
        auto synced = timed(sync_ms, [&] { return m_real.fsync(fd); });
        m_synced = std::chrono::steady_clock::now();
        return synced;
    }
    platform::SysResult<> close(int fd) override
    {
        if (m_synced) {
            hash_wait_ms += since(*m_synced);
            m_synced.reset();
        }
        return m_real.close(fd);
    }
    platform::SysResult<> rename(const std::filesystem::path& a, const std::filesystem::path& b) override
    {
        return m_real.rename(a, b);
    }
    platform::SysResult<> rename_noreplace(const std::filesystem::path& a, const std::filesystem::path& b) override
    {
        return m_real.rename_noreplace(a, b);
    }
    platform::SysResult<> unlink(const std::filesystem::path& p) override { return m_real.unlink(p); }
    platform::SysResult<> fsync_dir(const std::filesystem::path& d) override
    {
        return timed(dir_sync_ms, [&] { return m_real.fsync_dir(d); });
    }

    std::string summary() const
    {
        char text[192];
        std::snprintf(text, sizeof text,
            " write_ms=%.1f fsync_ms=%.1f dir_fsync_ms=%.1f writeback_ms=%.1f before_open_ms=%.1f hash_wait_ms=%.1f", write_ms,
            sync_ms, dir_sync_ms, writeback_ms, std::max(before_open_ms, 0.0), hash_wait_ms);
        return text;
    }

private:
    static double since(std::chrono::steady_clock::time_point at)
    {
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - at).count();
    }
    template <typename F> platform::SysResult<> timed(double& total, F step)
    {
        const auto began = std::chrono::steady_clock::now();
        auto result = step();
        total += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();
        return result;
    }
    platform::FileOps& m_real = platform::system_file_ops();
    std::chrono::steady_clock::time_point m_began = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::time_point> m_synced;
};

} // namespace

void replay_export_mux_thread(ExportReplySender reply, std::filesystem::path output_path, ReplayExportInput input,
    std::shared_ptr<ClipCompanion> companion, const ReplayMuxWriter& write, std::chrono::steady_clock::time_point taken,
    std::atomic<bool>& answered)
{
    lower_thread_priority();
    const auto began = std::chrono::steady_clock::now();
    auto elapsed_ms = [&] {
        return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count());
    };
    log_line("[capture-export] mux: begin started_ms=" + ms_text(std::chrono::duration<double, std::milli>(began - taken).count()));

    std::optional<ExportReply> result;
    std::string panic;
    TimedFileOps ops;
    try {
        result = write ? write(std::move(input), output_path, companion.get())
                       : export_replay_mp4(std::move(input), output_path, ops, companion.get());
    } catch (const std::exception& error) {
        panic = error.what();
    } catch (...) {
        panic = "unknown panic payload";
    }
    // This thread's hold on the companion goes before the answer: a receipt it prepared and did not
    // publish is dropped now, not after a retry of the same request has claimed that name.
    companion.reset();

    if (!result) {
        log_line("[capture-export] mux: PANICKED: " + panic);
        result = std::unexpected(ReplayExportError { "hardware replay export panicked", K::IoFailure });
    } else if (result->has_value()) {
        log_line("[capture-export] mux: ok packets=" + std::to_string((*result)->packet_count) + " elapsed_ms=" + elapsed_ms()
            + ops.summary());
    } else {
        log_line(std::string("[capture-export] mux: failed kind=") + to_string(result->error().kind) + " "
            + result->error().message + " elapsed_ms=" + elapsed_ms());
    }

    // Before the answer goes: its waiter may ask again the moment it has it, before this thread runs on.
    answered.store(true, std::memory_order_release);
    try {
        if (reply.deliver(std::move(*result)) != ReplyDelivery::Delivered)
            log_line("[capture-export] mux: response channel closed before delivery");
    } catch (...) {
        log_line("[capture-export] mux: late receipt failed unexpectedly");
    }
}

namespace {

std::string window_text(const ExportCommand& command)
{
    return "start=" + std::to_string(command.start_pts_100ns) + " end=" + std::to_string(command.end_pts_100ns);
}

class ReplayExportServer final : public CaptureExportServer {
public:
    explicit ReplayExportServer(ReplayExportServerOptions options)
        : m_options(std::move(options))
    {
        if (!m_options.spawn)
            m_options.spawn = [](std::function<void()> body) { return spawn_named_thread("mz-clip-mux", std::move(body)); };
        // The crypto library sets itself up at its first digest (about 3 ms) and the clip writer's
        // staging buffer costs the kernel a fault per page at its first write: both done here, at
        // capture start, rather than inside the first export a user waits for.
        (void)StreamFingerprint {}.ok();
        ClipFileWriter::prepare_staging();
    }
    ~ReplayExportServer() override { wait_for_running(); }

    void reap_finished() override
    {
        if (m_mux && m_mux->thread.is_finished()) {
            m_mux->thread.join();
            m_mux.reset();
        }
        std::erase_if(m_ending, [](JoinableThread& thread) {
            if (!thread.is_finished())
                return false;
            thread.join();
            return true;
        });
    }

    void serve(ExportCommandPtr command, const ExportServeContext& context) override
    {
        if (!command)
            return;
        const auto taken = std::chrono::steady_clock::now();
        log_line("[capture-export] worker: command received " + window_text(*command)
            + " waited_ms=" + ms_text(std::chrono::duration<double, std::milli>(taken - command->queued_at).count()));
        retire_answered(); // a caller may ask again the moment its answer arrives
        if (m_mux) {
            log_line("[capture-export] worker: busy reject");
            answer(*command, { "another hardware replay export is still finalizing", K::ExportBusy });
            return;
        }
        if (!context.encoder || !context.clock_anchor) {
            answer(*command, { "automatic replay encoder is unavailable", K::CaptureUnavailable });
            return;
        }
        const auto building = std::chrono::steady_clock::now();
        auto input = build_replay_export_input(command->start_pts_100ns, command->end_pts_100ns, context.encode_width,
            context.encode_height, *context.clock_anchor, *context.encoder, context.telemetry);
        const double build_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - building).count();
        if (!input) {
            log_buffer_stats(*command, context);
            log_line(std::string("[capture-export] worker: input build failed kind=") + to_string(input.error().kind));
            answer(*command, std::move(input.error()));
            return;
        }
        log_line("[capture-export] worker: mux spawning path=" + command->output_path.string() + " input_ms=" + ms_text(build_ms));
        struct MuxJob {
            ExportReplySender reply;
            std::filesystem::path path;
            ReplayExportInput input;
            std::shared_ptr<ClipCompanion> companion;
        };
        // Shared so the body can sit in a std::function; a thread that never starts releases it, and with
        // it the reply sender, so the waiter sees its channel close.
        auto job = std::make_shared<MuxJob>(MuxJob { std::move(command->reply), command->output_path, std::move(*input),
            std::move(command->companion) });
        command.reset();
        auto answered = std::make_shared<std::atomic<bool>>(false);
        auto spawned = m_options.spawn([job, write = m_options.write, taken, answered]() mutable {
            auto held = std::move(job);
            replay_export_mux_thread(std::move(held->reply), std::move(held->path), std::move(held->input),
                std::move(held->companion), write, taken, *answered);
        });
        job.reset();
        if (!spawned) {
            log_line("[capture-export] worker: mux thread could not be started: " + spawned.error());
            return;
        }
        m_mux = RunningMux { std::move(*spawned), std::move(answered) };
    }

    void wait_for_running() override
    {
        if (m_mux && m_mux->thread.joinable())
            m_mux->thread.join();
        m_mux.reset();
        for (auto& thread : m_ending) {
            if (thread.joinable())
                thread.join();
        }
        m_ending.clear();
    }

private:
    static void answer(ExportCommand& command, ReplayExportError error)
    {
        (void)command.reply.deliver(std::unexpected(std::move(error)));
    }

    static void log_buffer_stats(const ExportCommand& command, const ExportServeContext& context)
    {
        Guarded<ReplayStore>* store = context.encoder->replay_store();
        if (!store)
            return;
        std::uint64_t dropped = 0, errors = 0;
        if (context.telemetry) {
            (void)context.telemetry->with_locked([&](const CaptureTelemetry& t) {
                dropped = t.dropped_packets;
                errors = t.encoder_errors;
            });
        }
        // The line is made under the lock and written after it.
        auto line = store->with_locked([&](const ReplayStore& s) {
            return replay_buffer_stats_line(s.buffer, dropped, errors, command.start_pts_100ns, command.end_pts_100ns);
        });
        if (line)
            log_line(*line);
    }

    // A mux whose export is answered no longer makes the next one busy; its thread is joined once it ends.
    void retire_answered()
    {
        if (m_mux && m_mux->answered->load(std::memory_order_acquire)) {
            m_ending.push_back(std::move(m_mux->thread));
            m_mux.reset();
        }
    }

    struct RunningMux {
        JoinableThread thread;
        std::shared_ptr<std::atomic<bool>> answered;
    };
    ReplayExportServerOptions m_options;
    std::optional<RunningMux> m_mux; // the export being written (or finished, not yet joined)
    std::vector<JoinableThread> m_ending; // answered exports whose threads are still ending
};

} // namespace

std::unique_ptr<CaptureExportServer> make_replay_export_server(ReplayExportServerOptions options)
{
    return std::make_unique<ReplayExportServer>(std::move(options));
}

} // namespace mz::window_capture
