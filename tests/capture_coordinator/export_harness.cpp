/*
 * Plays the capture worker for the coordinator's export tests, using a synthetic replay buffer, a
 * capture state with a fixed clock anchor and first frame, a one-slot command channel, an export
 * server and a coordinator in the Capturing phase. Tests send requests through handle_export with
 * export_now or export_async. A command the coordinator queues reaches the server only when
 * serve_next or serve pulls it, or when a ServingWorker thread polls for it. The server's write
 * and spawn hooks call the harness's writer and spawner members at the time of use, so a test can
 * replace either one after construction.
 */
#include "capture_coordinator/export_harness.hpp"

#include "replay/replay_fixture.hpp"

#include <cstring>

#include <fstream>
#include <sstream>

namespace mz::export_test {

using namespace std::chrono_literals;

void BufferEncoder::fill(int seconds)
{
    // The sequence header is copied into the store before any packet is pushed.
    auto header_bytes = replay_fixture::synthetic_sequence_header();
    (void)store.with_locked([&](wc::ReplayStore& s) {
        s.sequence_header.resize(header_bytes.size());
        std::memcpy(s.sequence_header.data(), header_bytes.data(), header_bytes.size());
    });
    // Sixty frames per second, so fill(10) pushes 600 frames.
    extend(seconds * 60);
}

void BufferEncoder::extend(int frames)
{
    auto idr = wc::SharedBytes::copy_of(replay_fixture::annex_b_unit(0x65, 400));
    auto slice = wc::SharedBytes::copy_of(replay_fixture::annex_b_unit(0x41, 120));
    (void)store.with_locked([&](wc::ReplayStore& s) {
        // m_frames carries over between calls, so extend continues the timeline where the previous
        // call stopped.
        for (int end = m_frames + frames; m_frames < end; ++m_frames) {
            const int i = m_frames;
            // Every 60th frame, one per second, gets the idr unit and a true fourth field; the
            // other frames share the slice bytes.
            std::int64_t pts = kAnchorPts + replay_fixture::grid_pts(i);
            // Each duration is the difference between neighbouring grid points, so each packet
            // ends exactly where the next one starts.
            std::int64_t duration = replay_fixture::grid_pts(i + 1) - replay_fixture::grid_pts(i);
            (void)wc::push_replay_packet(s.buffer, { i % 60 == 0 ? idr : slice, pts, duration, i % 60 == 0 });
        }
    });
}

ExportHarness::ExportHarness()
{
    reset_native_log_for_test();
    init_native_log(root / "logs");
    encoder.fill(10);

    // The anchor time kAnchorUtcMs sits at 5'000'000'000'000 ns, which is 50'000'000'000 in 100 ns
    // units, the same PTS the first frame gets below.
    anchor.utc_epoch_ms = kAnchorUtcMs;
    anchor.monotonic_elapsed_ns = 5'000'000'000'000;
    anchor.clock_source = "utc_epoch_ms+qpc+wgc_system_relative_time";
    auto state = wc::new_window_capture_state(32, wc::CaptureServices {});
    state->clock_anchor = anchor;
    (void)state->telemetry->with_locked([](wc::CaptureTelemetry& t) { t.first_srt_100ns = kAnchorPts; });
    // The telemetry pointer is kept before the state is moved into the shared wrapper, and serve
    // passes it along with each command.
    telemetry = state->telemetry;
    capture = wc::make_shared_window_capture_state(std::move(*state));
    reset_worker();

    // The hooks read writer and spawner at each call, not at construction.
    server = wc::make_replay_export_server({
        .write = [this](wc::ReplayExportInput input, std::filesystem::path path,
                     wc::ClipCompanion* companion) { return writer(std::move(input), std::move(path), companion); },
        .spawn = [this](std::function<void()> body) -> std::expected<JoinableThread, std::string> {
            // A null spawner falls back to spawn_named_thread with an empty name.
            if (spawner)
                return spawner(std::move(body));
            return spawn_named_thread("", std::move(body));
        },
    });

    coordinator = std::make_shared<cc::CaptureCoordinatorState>();
    coordinator->data_root = root / "data";
    coordinator->window_capture = capture;
    coordinator->clock = &clock;
    set_phase(records::CapturePhase::Capturing);
}

ExportHarness::~ExportHarness()
{
    server.reset(); // joins a running mux before the harness it writes through goes away
    reset_native_log_for_test();
}

void ExportHarness::hold_writer_at(Gate& gate)
{
    // Captures the current writer by value, so the wrapper calls the old writer rather than
    // itself. The gate must outlive any write in progress.
    writer = [&gate, real = writer](wc::ReplayExportInput input, std::filesystem::path path, wc::ClipCompanion* companion) {
        gate.wait_open();
        return real(std::move(input), std::move(path), companion);
    };
}

ServingWorker::ServingWorker(ExportHarness& harness)
    : m_harness(harness)
    , m_thread([this] {
        // Polls in 10 ms steps, so a stop request is seen even when no command arrives.
        while (!m_stop) {
            auto got = m_harness.commands.recv_for(std::chrono::milliseconds(10));
            if (got.status == RecvStatus::Value) {
                ++m_served;
                m_harness.serve(std::move(*got.value));
            }
        }
    })
{
}

ServingWorker::~ServingWorker()
{
    // Stops the polling thread first, so no new command is served while waiting for the running
    // mux.
    m_stop = true;
    m_thread.join();
    m_harness.server->wait_for_running();
}

void ExportHarness::reset_worker()
{
    // Creates a fresh one-slot channel that replaces the previous receiver. The worker handle gets
    // the new sender and a stop flag set to false.
    auto [sender, receiver] = make_channel<wc::ExportCommandPtr>(1);
    commands = std::move(receiver);
    (void)capture->with_locked([&](wc::WindowCaptureState& s) {
        auto handle = std::make_unique<wc::CaptureWorkerHandle>();
        handle->export_sender = std::move(sender);
        handle->stop_flag = std::make_shared<std::atomic<bool>>(false);
        s.worker = std::move(handle);
    });
}

cc::ExportReplayCall ExportHarness::call(std::string request_id, std::int64_t start_ms, std::int64_t end_ms)
{
    // Every call uses session kSession and run 7.
    return { std::move(request_id), kSession, 7, start_ms, end_ms };
}

ExportResult ExportHarness::export_now(const cc::ExportReplayCall& request)
{
    return cc::handle_export(request, coordinator);
}

std::future<ExportResult> ExportHarness::export_async(const cc::ExportReplayCall& request)
{
    // The request is captured by value, so the caller's object may go away before the thread reads
    // it.
    return std::async(std::launch::async, [this, request] { return cc::handle_export(request, coordinator); });
}

void ExportHarness::serve_next()
{
    // Waits up to 10 s. On timeout or a closed channel nothing is served, and the test's own
    // expectations report the failure.
    auto got = commands.recv_for(10s);
    if (got.status == RecvStatus::Value)
        serve(std::move(*got.value));
}

void ExportHarness::serve(wc::ExportCommandPtr command)
{
    server->reap_finished();
    server->serve(std::move(command),
        wc::ExportServeContext {
            .encoder = &encoder,
            .encode_width = 1920,
            .encode_height = 1080,
            .clock_anchor = &anchor,
            .telemetry = telemetry,
        });
}

void ExportHarness::set_phase(records::CapturePhase phase, std::optional<std::string> session)
{
    (void)coordinator->status.with_locked([&](records::CaptureCoordinatorStatus& s) {
        s.phase = phase;
        s.capture_session_id = std::move(session);
    });
}

std::filesystem::path ExportHarness::clip_path(const std::string& request_id, std::uint64_t run) const
{
    // canonical requires the root to exist and resolves any links in its path before the managed
    // part is appended.
    return std::filesystem::canonical(root.path()) / "data" / "runs" / std::to_string(run) / ("video-" + request_id + ".mp4");
}

std::string ExportHarness::native_log() const
{
    // Reads the whole log file on each call, so the result holds every line written so far.
    std::ifstream in(native_log_path());
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::uint64_t ExportHarness::in_flight() const
{
    // The double dereference goes through the lock guard to the counter it holds, and value()
    // unwraps the locked access.
    return capture->with_locked([](wc::WindowCaptureState& s) { return **s.export_in_flight->lock(); }).value();
}

} // namespace mz::export_test
