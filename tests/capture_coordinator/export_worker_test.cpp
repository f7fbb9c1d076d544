// The export server inside the real capture worker loop (scripted capture platform): an export answers
// through the worker, also while the encoder is busy with a picture, and a stop during a running mux
// waits for it so the export still completes.
#include "capture_coordinator/export_harness.hpp"

#include "fakes/capture_fake.hpp"
#include "records/receipt_reader.hpp"
#include "replay/receipt_capture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

namespace mz::export_test {
namespace {

using namespace std::chrono_literals;

struct WorkerExport {
    fakes::FakeCapturePlatform platform;
    fakes::FakeClock clock;
    fakes::TempDir root;
    Gate gate;
    bool gated = false;
    std::function<void()> encode; // the encoder's work on each picture; none: it takes no frames
    bool stores_each_picture = false; // instead, each picture stores the stream's next packet
    std::atomic<int> pictures { 0 }; // pictures stored so far
    wc::SharedWindowCaptureState capture;
    std::shared_ptr<cc::CaptureCoordinatorState> coordinator = std::make_shared<cc::CaptureCoordinatorState>();

    WorkerExport()
    {
        wc::CaptureServices s;
        s.platform = &platform;
        s.clock = &clock;
        s.env = [](const char*) { return std::optional<std::string>(); };
        s.select_encoder = [this](const wc::EncoderSelectArgs&) -> std::expected<std::unique_ptr<wc::CaptureEncoder>, wc::EncoderError> {
            auto encoder = std::make_unique<BufferEncoder>();
            encoder->fill(10);
            encoder->encode = encode;
            if (stores_each_picture)
                encoder->encode = [this, stored = encoder.get()] {
                    stored->extend(1);
                    ++pictures;
                };
            return encoder;
        };
        s.make_export_server = [this] {
            return wc::make_replay_export_server({ .write = [this](wc::ReplayExportInput input, std::filesystem::path path,
                                                                wc::ClipCompanion* receipt) {
                if (gated)
                    gate.wait_open();
                return wc::export_replay_mp4(std::move(input), std::move(path), platform::system_file_ops(), receipt);
            } });
        };
        s.frame_wait = 5ms;
        s.idle_wait = 1ms;
        capture = wc::make_shared_window_capture_state(*wc::new_window_capture_state(32, s));
        coordinator->data_root = root / "data";
        coordinator->window_capture = capture;
        coordinator->clock = &clock;
        (void)coordinator->status.with_locked([](records::CaptureCoordinatorStatus& st) {
            st.phase = records::CapturePhase::Capturing;
            st.capture_session_id = kSession;
        });
    }

    // The receipt of clip `id`, after checking it names the clip on disk and the window's 120 packets.
    std::optional<records::ReceiptRecord> checked_receipt(const std::string& id) const
    {
        const auto clip = std::filesystem::canonical(root.path()) / "data" / "runs" / "7" / ("video-" + id + ".mp4");
        auto receipt = wc::read_capture_receipt(clip.parent_path() / ("video-" + id + ".receipt.json"));
        EXPECT_TRUE(receipt) << receipt.error();
        if (!receipt)
            return std::nullopt;
        EXPECT_EQ(receipt->file, *wc::file_fingerprint(clip)) << id;
        EXPECT_EQ(receipt->replay.packet_count, 120u) << id;
        return *receipt;
    }

    // Starts the worker; the fake clock's anchor matches the harness constants.
    void start()
    {
        clock.set_utc_ms(kAnchorUtcMs);
        clock.set_monotonic_ns(5'000'000'000'000);
        auto locked = capture->lock();
        ASSERT_TRUE(wc::start_window_capture(**locked, 0x4200007));
        (void)(*locked)->telemetry->with_locked([](wc::CaptureTelemetry& t) { t.first_srt_100ns = kAnchorPts; });
    }
    ~WorkerExport()
    {
        gate.release();
        if (auto locked = capture->lock())
            wc::stop_window_capture(**locked);
    }
};

TEST(ExportThroughTheWorker, TheWorkerLoopServesTheExport)
{
    WorkerExport w;
    w.start();
    auto answer = cc::handle_export(ExportHarness::call(), w.coordinator);
    ASSERT_TRUE(answer) << answer.error();
}

TEST(ExportThroughTheWorker, AnExportIsAnsweredWhileTheEncoderIsStillOnAPicture)
{
    Gate encoding; // a picture's encode that lasts until the test lets it end; outlives the worker
    WorkerExport w;
    OpenAtEnd release_encoding { encoding }; // before the worker stops
    w.encode = [&] { encoding.wait_open(); };
    w.start();
    auto session = w.platform.wait_for_started_session();
    ASSERT_TRUE(session);
    auto entered = [&] {
        std::lock_guard lock(encoding.mutex);
        return encoding.entered;
    };
    // The software pacing passes one frame in five; a few frames put the worker inside the encode.
    for (std::int64_t i = 0; i < 200 && !entered(); ++i) {
        ASSERT_TRUE(session->emit(1'000'000 + i * kFrame100ns));
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(entered());

    auto pending = std::async(std::launch::async, [&] { return cc::handle_export(ExportHarness::call(), w.coordinator); });
    const bool answered = pending.wait_for(10s) == std::future_status::ready;
    encoding.release();
    ASSERT_TRUE(answered) << "the export waited for the encode";
    auto answer = pending.get();
    ASSERT_TRUE(answer) << answer.error();
    auto receipt = w.checked_receipt("r1");
    ASSERT_TRUE(receipt);
    EXPECT_EQ(*answer, *cc::export_answer(*receipt));
}

TEST(ExportThroughTheWorker, ExportsSnapshotTheReplayStoreWhileTheEncoderKeepsStoringIntoIt)
{
    // Under the thread sanitizer this finds a snapshot or a header read outside the store's lock.
    WorkerExport w;
    w.stores_each_picture = true;
    w.start();
    auto session = w.platform.wait_for_started_session();
    ASSERT_TRUE(session);
    // Frames until the test ends, each at the time the handler asks to be offered the window again, so
    // each is encoded.
    struct Frames {
        std::atomic<bool> done { false };
        std::thread thread;
        ~Frames()
        {
            done = true;
            thread.join();
        }
    } frames;
    frames.thread = std::thread([&] {
        for (std::int64_t at = 1'000'000; !frames.done.load(); at = std::max(at + kFrame100ns, session->last_offer().value_or(0)))
            (void)session->emit(at);
    });
    auto wait_for_pictures = [&](int count) {
        for (int i = 0; i < 5000 && w.pictures.load() < count; ++i)
            std::this_thread::sleep_for(1ms);
    };
    wait_for_pictures(1);
    const int before = w.pictures.load();
    for (int n = 0; n < 4; ++n) {
        wait_for_pictures(before + n); // exports and stores interleave
        const std::string id = "r" + std::to_string(n);
        auto answer = cc::handle_export(ExportHarness::call(id), w.coordinator);
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_TRUE(w.checked_receipt(id));
    }
    const int after = w.pictures.load();
    EXPECT_GT(before, 0);
    EXPECT_GT(after, before); // the encoder stored while the exports ran
}

TEST(ExportThroughTheWorker, AStopWaitsForTheRunningMuxSoTheExportCompletes)
{
    WorkerExport w;
    w.gated = true;
    w.start();
    auto pending = std::async(std::launch::async, [&] { return cc::handle_export(ExportHarness::call(), w.coordinator); });
    w.gate.wait_entered();

    auto stopping = std::async(std::launch::async, [&] {
        auto locked = w.capture->lock();
        return wc::stop_window_capture(**locked);
    });
    EXPECT_EQ(stopping.wait_for(50ms), std::future_status::timeout); // held by the mux
    w.gate.release();
    auto answer = pending.get();
    EXPECT_TRUE(answer) << answer.error();
    EXPECT_FALSE(stopping.get().enabled);
}

} // namespace
} // namespace mz::export_test
