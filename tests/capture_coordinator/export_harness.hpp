#pragma once
// A replay export without a capture: a window-capture state whose worker is played by the test (it
// holds the export-command receiver and serves commands through the real export server), an encoder
// holding a replay buffer of synthetic packets, and a coordinator state capturing one session.
#include "capture_coordinator/coordinator_internal.hpp"
#include "capture_coordinator/export_internal.hpp"
#include "fakes/fake_clock.hpp"
#include "fakes/temp_dir.hpp"
#include "lib/native_log.hpp"
#include "window_capture/capture_encoder.hpp"
#include "window_capture/export_handoff.hpp"
#include "replay/mp4_writer.hpp"
#include "window_capture/window_capture.hpp"

#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>

namespace mz::export_test {

namespace wc = window_capture;
namespace cc = capture_coordinator;

inline constexpr const char* kSession = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
inline constexpr std::int64_t kAnchorUtcMs = 1'700'000'000'000;
inline constexpr std::int64_t kAnchorPts = 50'000'000'000; // 5,000,000,000,000 ns / 100
inline constexpr std::int64_t kFrame100ns = 166'666;

// The encoder the test worker lends the export server: a replay buffer and a sequence header.
class BufferEncoder final : public wc::CaptureEncoder {
public:
    mutable Guarded<wc::ReplayStore> store;
    // Set before a worker runs: the encoder then takes frames and runs this inside each submit, on the
    // worker thread, as a picture's encode does.
    std::function<void()> encode;

    bool is_hardware() const override { return false; }
    std::expected<void, wc::EncoderError> drain_output() override { return {}; }
    bool can_take_frame() const override { return bool(encode); }
    std::expected<void, wc::EncoderError> submit_frame(wc::PacedFrame, std::uint64_t) override
    {
        if (encode)
            encode();
        return {};
    }
    Guarded<wc::ReplayStore>* replay_store() const override { return &store; }

    // `seconds` of 60 fps packets from the anchor on, an IDR every 60 frames.
    void fill(int seconds);
    // The next `frames` packets of the same stream, stored as the encoder stores them.
    void extend(int frames);

private:
    int m_frames = 0; // packets stored so far
};

// Lets a test hold a mux thread inside its writer until it opens the gate.
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool open = false;
    void wait_open()
    {
        std::unique_lock lock(mutex);
        entered = true;
        changed.notify_all();
        changed.wait(lock, [&] { return open; });
    }
    void wait_entered()
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return entered; });
    }
    void release()
    {
        std::lock_guard lock(mutex);
        open = true;
        changed.notify_all();
    }
};

// Opens its gate when it goes out of scope, whatever ends the test, so threads held there can end.
struct OpenAtEnd {
    Gate& gate;
    ~OpenAtEnd() { gate.release(); }
};

using ExportResult = std::expected<records::JsonValue, std::string>;

struct ExportHarness {
    fakes::TempDir root;
    fakes::FakeClock clock;
    wc::SharedWindowCaptureState capture;
    wc::SharedTelemetry telemetry; // the worker reads it without the window-capture lock
    Receiver<wc::ExportCommandPtr> commands; // the worker's end
    BufferEncoder encoder;
    records::CaptureClockAnchor anchor;
    // What the clips are written through (the receipts go through handle_export's).
    platform::FileOps* clip_ops = &platform::system_file_ops();
    // The writer every mux of this harness runs (tests wrap or replace it).
    wc::ReplayMuxWriter writer = [this](wc::ReplayExportInput input, std::filesystem::path path, wc::ClipCompanion* companion) {
        return wc::export_replay_mp4(std::move(input), std::move(path), *clip_ops, companion);
    };
    wc::MuxThreadSpawner spawner;
    std::unique_ptr<wc::CaptureExportServer> server;
    std::shared_ptr<cc::CaptureCoordinatorState> coordinator;

    ExportHarness();
    ~ExportHarness();

    // Every later mux waits at `gate` before it writes.
    void hold_writer_at(Gate& gate);

    static cc::ExportReplayCall call(std::string request_id = "r1", std::int64_t start_ms = kAnchorUtcMs + 2'000,
        std::int64_t end_ms = kAnchorUtcMs + 4'000);
    ExportResult export_now(const cc::ExportReplayCall& request);
    std::future<ExportResult> export_async(const cc::ExportReplayCall& request);
    // Plays one worker turn: waits for a command and serves it.
    void serve_next();
    // Serves one command as the worker would (joins a finished mux first).
    void serve(wc::ExportCommandPtr command);
    // A fresh worker channel (the previous receiver is dropped).
    void reset_worker();
    void set_phase(records::CapturePhase phase, std::optional<std::string> session = std::string(kSession));
    std::filesystem::path clip_path(const std::string& request_id, std::uint64_t run = 7) const;
    std::string native_log() const;
    std::uint64_t in_flight() const;
};

// Plays the capture worker on its own thread until destroyed: serves every command that arrives.
class ServingWorker {
public:
    explicit ServingWorker(ExportHarness& harness);
    ~ServingWorker();
    // Commands served so far.
    int served() const { return m_served.load(); }

private:
    ExportHarness& m_harness;
    std::atomic<int> m_served { 0 };
    std::atomic<bool> m_stop { false };
    std::thread m_thread;
};

} // namespace mz::export_test
