#include "encoder_test_support.hpp"
#include "fakes/capture_fake.hpp"
#include "fakes/fake_clock.hpp"
#include "fakes/temp_dir.hpp"
#include "lib/native_log.hpp"
#include "thread_names.hpp"
#include "window_capture/recording_writer.hpp"
#include "window_capture/window_capture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

using namespace mz;
using namespace mz::test;
using namespace mz::window_capture;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

CapturedFrame frame_at(std::uint64_t sequence, std::int64_t time, std::uint32_t w, std::uint32_t h)
{
    CapturedFrame f;
    f.sequence = sequence;
    f.system_relative_time_100ns = time;
    f.width = w;
    f.height = h;
    f.pixels = pattern_frame(w, h, static_cast<std::uint32_t>(sequence));
    return f;
}

std::string probe(const std::filesystem::path& file)
{
    std::string out;
    FILE* pipe = popen(("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                        "stream=codec_name,width,height,nb_read_frames -of default=nw=1 '"
                           + file.string() + "' 2>&1")
                           .c_str(),
        "r");
    char buffer[512];
    while (std::size_t n = fread(buffer, 1, sizeof buffer, pipe))
        out.append(buffer, n);
    pclose(pipe);
    return out;
}

struct Recording {
    fakes::TempDir dir;
    SharedTelemetry telemetry = std::make_shared<Guarded<CaptureTelemetry>>(32);
    std::shared_ptr<std::atomic<bool>> halted = std::make_shared<std::atomic<bool>>(false);

    // Runs the writer on its thread; returns the start-up result, the thread's result and the frame sender.
    std::expected<void, std::string> run(std::filesystem::path target, std::uint32_t w, std::uint32_t h,
        const std::vector<CapturedFrame>& frames, std::expected<void, std::string>* startup = nullptr)
    {
        auto [frame_tx, frame_rx] = make_channel<CapturedFrame>(kRecordingChannelCapacity);
        auto [start_tx, start_rx] = make_channel<RecordingStartup>(1);
        RecordingWriterParams params { std::move(target), std::move(frame_rx), std::move(start_tx), telemetry, halted, w, h };
        std::expected<void, std::string> result;
        std::thread writer([&] { result = recording_writer_thread_main(std::move(params)); });
        auto started = start_rx.recv();
        if (startup && started.value)
            *startup = *started.value;
        for (const auto& f : frames)
            (void)frame_tx.send(f);
        frame_tx.reset();
        writer.join();
        return result;
    }
};

} // namespace

TEST(RecordingWriter, TargetAndSizeChecksComeInOrderWithTheStartupPrefix)
{
    Recording rec;
    const auto dir = rec.dir.path();
    struct Case {
        std::filesystem::path path;
        std::uint32_t w, h;
        std::string error; // empty: passes
    };
    const Case cases[] = {
        { "relative.mp4", 1280, 720, "recording output path must be absolute" },
        { dir / "clip.mp4v", 1280, 720, "recording output path must use the .mp4 extension" },
        { dir / "clip.mp", 1280, 720, "recording output path must use the .mp4 extension" },
        { dir / "clip", 1280, 720, "recording output path must use the .mp4 extension" },
        { dir / "missing" / "clip.mp4", 1280, 720, "recording output directory does not exist" },
        { dir / "clip.mp4", 1281, 720, "H.264 recording dimensions must be even" },
        { dir / "clip.mp4", 1280, 721, "H.264 recording dimensions must be even" },
        { dir / "clip.mp4", 1281, 721, "H.264 recording dimensions must be even" },
        { "relative.mp4", 0, 720, "recording dimensions must be positive" },
        { dir / "CLIP.Mp4", 1280, 720, "" },
    };
    for (const auto& c : cases) {
        auto checked = check_recording_target(c.path, c.w, c.h);
        if (c.error.empty()) {
            EXPECT_TRUE(checked) << c.path;
        } else {
            ASSERT_FALSE(checked) << c.path;
            EXPECT_EQ(checked.error(), c.error) << c.path;
        }
    }
    std::expected<void, std::string> startup;
    auto result = rec.run("relative.mp4", 1280, 720, {}, &startup);
    ASSERT_FALSE(startup);
    EXPECT_EQ(startup.error(), "capture 1280x720@60/1: recording output path must be absolute");
    EXPECT_EQ(result.error(), startup.error());
}

TEST(RecordingWriter, WritesAPlayableMp4AndCountsFrames)
{
    Recording rec;
    const auto target = rec.dir.path() / "recording.mp4";
    std::vector<CapturedFrame> frames;
    for (std::uint64_t i = 1; i <= 12; ++i)
        frames.push_back(frame_at(i, 5'000'000 + std::int64_t(i - 1) * kRecordingFrameDuration100ns, 64, 32));
    frames.push_back(frame_at(13, frames.back().system_relative_time_100ns, 64, 32)); // an equal time passes
    std::expected<void, std::string> startup = std::unexpected(std::string("none"));
    auto result = rec.run(target, 64, 32, frames, &startup);
    EXPECT_TRUE(startup);
    ASSERT_TRUE(result) << result.error();
    const std::string info = probe(target);
    EXPECT_NE(info.find("codec_name=h264"), std::string::npos) << info;
    EXPECT_NE(info.find("width=64"), std::string::npos) << info;
    EXPECT_NE(info.find("nb_read_frames=13"), std::string::npos) << info;
    auto t = *rec.telemetry->with_locked([](CaptureTelemetry& v) { return v; });
    EXPECT_EQ(t.writer_submitted_frames, 13u);
    EXPECT_EQ(t.writer_first_srt_100ns, 5'000'000);
    EXPECT_EQ(t.writer_last_srt_100ns, frames.back().system_relative_time_100ns);
    EXPECT_FALSE(rec.halted->load());
}

TEST(RecordingWriter, ABadFrameEndsTheRecordingAndHaltsEncoding)
{
    // The writer is 64x32: a frame of it is 8,192 bytes. A frame of another size carries a payload of
    // its own size (64x2 is 512 bytes), which the sink would read as 8,192 if the frame were taken.
    const auto with_pixels = [](CapturedFrame f, std::size_t bytes) {
        f.pixels.resize(bytes);
        return f;
    };
    struct Case {
        CapturedFrame bad;
        std::string error;
    };
    const Case cases[] = {
        { frame_at(4, 1'000, 64, 32), "frame timestamps must be monotonic" },
        // After the last frame written (5,333,332) though after the first (5,000,000).
        { frame_at(4, 5'100'000, 64, 32), "frame timestamps must be monotonic" },
        { frame_at(4, 9'000'000, 32, 32), "frame dimensions 32x32 do not match writer 64x32" },
        { frame_at(4, 9'000'000, 64, 2), "frame dimensions 64x2 do not match writer 64x32" },
        { frame_at(4, 9'000'000, 64, 64), "frame dimensions 64x64 do not match writer 64x32" },
        { frame_at(4, 9'000'000, 32, 2), "frame dimensions 32x2 do not match writer 64x32" },
        { with_pixels(frame_at(4, 9'000'000, 64, 32), 512), "frame pixel payload has unexpected length" },
        { frame_at(4, 9'000'000, 64, 0), "frame dimensions must be positive" },
        { frame_at(4, 9'000'000, 0, 32), "frame dimensions must be positive" },
        { with_pixels(frame_at(4, 9'000'000, 64, 32), 0), "MP4 writer requires BGRA8 pixel payload" },
        { frame_at(0, 9'000'000, 64, 32), "frame sequence must be positive" },
    };
    for (const auto& c : cases) {
        Recording rec;
        const auto target = rec.dir.path() / "r.mp4";
        std::vector<CapturedFrame> frames;
        for (std::uint64_t i = 1; i <= 3; ++i)
            frames.push_back(frame_at(i, 5'000'000 + std::int64_t(i - 1) * kRecordingFrameDuration100ns, 64, 32));
        frames.push_back(c.bad);
        frames.push_back(frame_at(5, 9'500'000, 64, 32));
        auto result = rec.run(target, 64, 32, frames);
        ASSERT_FALSE(result) << c.error;
        EXPECT_EQ(result.error(), c.error);
        EXPECT_TRUE(rec.halted->load());
        auto t = *rec.telemetry->with_locked([](CaptureTelemetry& v) { return v; });
        EXPECT_EQ(t.encoder_errors, 1u);
        EXPECT_EQ(t.writer_submitted_frames, 3u);
        // The file is finished with the frames written before the bad one: it has its index and plays.
        const std::string info = probe(target);
        EXPECT_EQ(info, "codec_name=h264\nwidth=64\nheight=32\nnb_read_frames=3\n") << c.error;
    }
}

TEST(RecordingWriter, ReadbackPacksTheEncodeRegionOfPaddedRows)
{
    // A 5x3 window (rows padded to 24 bytes) read back at its even encode size 4x2.
    std::vector<std::uint8_t> padded(3 * 24, 0xEE);
    for (std::uint32_t r = 0; r < 3; ++r)
        for (std::uint32_t b = 0; b < 20; ++b)
            padded[r * 24 + b] = static_cast<std::uint8_t>(r * 20 + b);
    CapturedFrame f;
    f.sequence = 7;
    f.system_relative_time_100ns = 1234;
    f.width = 5;
    f.height = 3;
    auto packed = pack_recording_pixels(f, { padded.data(), 24, 5, 3 }, 4, 2);
    ASSERT_TRUE(packed);
    EXPECT_EQ(packed->width, 4u);
    EXPECT_EQ(packed->height, 2u);
    EXPECT_EQ(packed->sequence, 7u);
    EXPECT_EQ(packed->system_relative_time_100ns, 1234);
    ASSERT_EQ(packed->pixels.size(), 32u);
    for (std::size_t r = 0; r < 2; ++r)
        for (std::size_t b = 0; b < 16; ++b)
            EXPECT_EQ(packed->pixels[r * 16 + b], r * 20 + b) << r << "," << b;
    EXPECT_TRUE(validate_captured_frame(*packed));

    // A surface short of the encode size, in either side or in its rows, is refused before a byte is read.
    struct Short {
        platform::capture::FrameSurface surface;
        std::uint32_t w, h;
    };
    const Short shorts[] = {
        { { padded.data(), 24, 5, 3 }, 6, 2 }, // width only
        { { padded.data(), 24, 5, 3 }, 4, 4 }, // height only
        { { padded.data(), 24, 5, 3 }, 6, 4 }, // both
        { { padded.data(), 12, 5, 3 }, 4, 2 }, // rows shorter than the width needs
        { { nullptr, 24, 5, 3 }, 4, 2 },
    };
    for (const auto& c : shorts) {
        auto refused = pack_recording_pixels(f, c.surface, c.w, c.h);
        ASSERT_FALSE(refused) << c.w << "x" << c.h << " stride " << c.surface.stride;
        EXPECT_EQ(refused.error(), "recording staging texture returned an invalid mapping");
    }
}

namespace {

constexpr platform::capture::WindowHandle kWindow = 0x4200009;

// Polls `done` every millisecond until it holds or `limit` passes.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Whether the thread is blocked waiting on a lock or a condition (its channel, for the writer).
bool waits_in_futex(pid_t tid)
{
    std::ifstream call("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    call >> number;
    return number == SYS_futex;
}

// Holds threads where they stand, as a slow disk or a slow encoder holds the recording writer: a
// signal whose handler waits until the test lets go. The threads are taken only while each waits for
// work (the writer for its channel), so none holds a lock the frame path needs.
class ThreadHold {
public:
    ThreadHold() = default;
    ThreadHold(const ThreadHold&) = delete;
    ThreadHold& operator=(const ThreadHold&) = delete;
    ~ThreadHold() { release(); }

    // Every thread of that name: the writer and its encoder's helpers.
    bool hold(const std::string& name)
    {
        std::vector<pid_t> tids;
        if (!eventually([&] {
                tids = threads_named(name);
                return !tids.empty() && std::ranges::all_of(tids, waits_in_futex);
            }))
            return false;
        struct sigaction action {};
        action.sa_handler = &ThreadHold::wait_here;
        action.sa_flags = SA_RESTART;
        sigemptyset(&action.sa_mask);
        if (sigaction(SIGUSR2, &action, nullptr) != 0)
            return false;
        s_hold = true;
        for (pid_t tid : tids)
            if (::syscall(SYS_tgkill, ::getpid(), tid, SIGUSR2) != 0)
                return false;
        return eventually([&] { return s_held.load() == int(tids.size()); });
    }

    void release()
    {
        s_hold = false;
        (void)eventually([] { return s_held.load() == 0; });
    }

private:
    static void wait_here(int)
    {
        ++s_held;
        while (s_hold) {
            timespec pause { 0, 1'000'000 };
            ::nanosleep(&pause, nullptr);
        }
        --s_held;
    }
    static inline std::atomic<bool> s_hold { false };
    static inline std::atomic<int> s_held { 0 };
};

// Files this process writes stop growing at `bytes`, as on a disk that has run full; restored at scope
// end.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        ::getrlimit(RLIMIT_FSIZE, &m_before);
        m_signal_before = std::signal(SIGXFSZ, SIG_IGN); // the write fails instead of ending the process
        rlimit limited = m_before;
        limited.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limited);
    }
    ~FileSizeLimit()
    {
        ::setrlimit(RLIMIT_FSIZE, &m_before);
        std::signal(SIGXFSZ, m_signal_before);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit m_before {};
    void (*m_signal_before)(int) = SIG_DFL;
};

// A recording of the scripted capture source: the frames the test emits go through the real frame
// handler and readback to the real writer thread, into a real MP4 file.
struct SourceRecording {
    fakes::TempDir dir;
    fakes::FakeCapturePlatform platform;
    fakes::FakeClock clock;
    WindowCaptureState state;
    std::shared_ptr<fakes::FakeCaptureSession> session;
    std::int64_t next_time = 10'000'000;

    explicit SourceRecording(std::chrono::nanoseconds startup_wait = 5s)
    {
        platform.item_size = { 320, 180 };
        state = *new_window_capture_state(32, services(startup_wait));
    }
    ~SourceRecording() { stop_window_capture(state); }

    CaptureServices services(std::chrono::nanoseconds startup_wait = 5s)
    {
        CaptureServices s;
        s.platform = &platform;
        s.clock = &clock;
        s.env = fixed_env({});
        s.select_encoder = [](const EncoderSelectArgs&) -> std::expected<std::unique_ptr<CaptureEncoder>, EncoderError> {
            return std::unexpected(EncoderError { "a recording selects no encoder" });
        };
        s.startup_wait = startup_wait;
        s.frame_wait = 5ms;
        s.idle_wait = 1ms;
        return s;
    }

    std::expected<records::WindowCaptureStatus, std::string> start(const fs::path& target)
    {
        auto started = start_window_capture_recording(state, kWindow, target);
        if (started)
            session = platform.wait_for_started_session();
        return started;
    }

    // `count` frames, one per sixtieth of a second, raised by the source as it would raise them.
    void emit(int count)
    {
        ASSERT_TRUE(session);
        for (int i = 0; i < count; ++i) {
            ASSERT_TRUE(session->emit(next_time));
            next_time += kRecordingFrameDuration100ns;
        }
    }

    records::WindowCaptureStatus status() { return window_capture_status_snapshot(state); }
};

} // namespace

TEST(RecordingWorker, AWriterThatFallsBehindHoldsEightFramesAndTheRestAreDroppedAndCounted)
{
    // What a writer that falls behind keeps in memory is what its channel holds: at 1920x1080 a frame
    // is 8 MB, and a writer a second behind a 60 frames a second capture would hold half a gigabyte.
    SourceRecording rec;
    const auto target = rec.dir / "recording.mp4";
    auto started = rec.start(target);
    ASSERT_TRUE(started) << started.error();
    ThreadHold writer;
    ASSERT_TRUE(writer.hold("mz-rec-writer"));
    rec.emit(20);
    const auto behind = rec.status();
    EXPECT_EQ(behind.captured_frames, 20u);
    EXPECT_EQ(behind.writer_dropped_frames, 12u) << "the writer's channel holds 8 frames";
    EXPECT_EQ(behind.writer_submitted_frames, 0u);

    // What the stop reports of a recording, and the frames its file holds.
    const auto expect_stopped = [&](const fs::path& file, std::uint64_t captured, std::uint64_t written, std::uint64_t dropped) {
        const auto stopped = stop_window_capture(rec.state);
        EXPECT_EQ(stopped.captured_frames, captured);
        EXPECT_EQ(stopped.writer_submitted_frames, written);
        EXPECT_EQ(stopped.writer_dropped_frames, dropped);
        EXPECT_EQ(stopped.encoder_errors, 0u);
        const std::string info = probe(file);
        EXPECT_NE(info.find("nb_read_frames=" + std::to_string(written) + "\n"), std::string::npos) << info;
    };
    writer.release();
    expect_stopped(target, 20, 8, 12);

    // The next recording counts its own frames from nothing.
    const auto second = rec.dir / "second.mp4";
    auto restarted = rec.start(second);
    ASSERT_TRUE(restarted) << restarted.error();
    EXPECT_EQ(restarted->writer_dropped_frames, 0u);
    EXPECT_EQ(restarted->writer_submitted_frames, 0u);
    EXPECT_EQ(restarted->captured_frames, 0u);
    rec.emit(4); // fewer than the channel holds: none dropped however slow the writer
    expect_stopped(second, 4, 4, 0);
}

TEST(RecordingWorker, StopReturnsOnlyOnceTheWriterHasFinishedTheFile)
{
    SourceRecording rec;
    const auto target = rec.dir / "recording.mp4";
    auto started = rec.start(target);
    ASSERT_TRUE(started) << started.error();
    std::future<records::WindowCaptureStatus> stopping; // waited for after the writer is let go
    ThreadHold writer;
    ASSERT_TRUE(writer.hold("mz-rec-writer"));
    rec.emit(6);

    stopping = std::async(std::launch::async, [&] { return stop_window_capture(rec.state); });
    // The stop closes the capture source first, then waits for the writer to finish the file.
    ASSERT_TRUE(eventually([&] { return rec.session->closed(); }));
    EXPECT_EQ(stopping.wait_for(1s), std::future_status::timeout) << "the stop returned while the file was still being written";
    writer.release();
    const auto stopped = stopping.get();
    EXPECT_EQ(threads_named("mz-rec-writer"), std::vector<pid_t> {}) << "the writer still runs after the stop";
    EXPECT_EQ(stopped.writer_submitted_frames, 6u);
    EXPECT_EQ(stopped.encoder_errors, 0u);
    // Read the moment the stop returned: the file is whole, every frame in it.
    const std::string info = probe(target);
    EXPECT_NE(info.find("codec_name=h264"), std::string::npos) << info;
    EXPECT_NE(info.find("nb_read_frames=6"), std::string::npos) << info;
}

// The worker waits for the writer to finish the file for as long as it takes: the only limit is the
// stop's own, past which the stop gives up on the worker (with its log line) and the worker still
// finishes the file once the writer can.
TEST(RecordingWorker, AWriterSlowerThanTheStopsLimitStillFinishesTheFile)
{
    fakes::TempDir logs;
    reset_native_log_for_test();
    init_native_log(logs.path());
    SourceRecording rec;
    auto services = rec.services();
    services.stop_join = 8s;
    rec.state = *new_window_capture_state(32, services);
    const auto target = rec.dir / "recording.mp4";
    auto started = rec.start(target);
    ASSERT_TRUE(started) << started.error();
    ThreadHold writer;
    ASSERT_TRUE(writer.hold("mz-rec-writer"));
    rec.emit(6);

    testing::internal::CaptureStderr();
    const auto stopped = stop_window_capture(rec.state);
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(stopped.enabled);
    EXPECT_TRUE(rec.session->closed());
    std::ifstream log_file(logs.path() / "native.log");
    const std::string log((std::istreambuf_iterator<char>(log_file)), std::istreambuf_iterator<char>());
    EXPECT_NE(log.find(" [window-capture] stop join timed out after 8s; worker detached"), std::string::npos)
        << "the worker gave up on the writer before the stop's limit:\n"
        << log;
    EXPECT_FALSE(threads_named("mz-capture").empty()) << "the worker no longer waits for the writer";

    writer.release();
    // The detached worker uses the test's capture platform: it must be gone before the test ends.
    ASSERT_TRUE(eventually([] { return threads_named("mz-capture").empty() && threads_named("mz-rec-writer").empty(); }, 60s));
    EXPECT_EQ(rec.status().writer_submitted_frames, 6u);
    const std::string info = probe(target);
    EXPECT_EQ(info, "codec_name=h264\nwidth=320\nheight=180\nnb_read_frames=6\n");
    reset_native_log_for_test();
}

TEST(RecordingWorker, AWriterThatFailsIsTheWorkersResult)
{
    // The disk runs out under the recording: the file's start fits, its end does not.
    SourceRecording rec;
    const auto target = rec.dir / "recording.mp4";
    auto [startup_tx, startup_rx] = make_channel<StartupResult>(1);
    auto [export_tx, export_rx] = make_channel<ExportCommandPtr>(1);
    auto stop = std::make_shared<std::atomic<bool>>(false);
    CaptureWorkerInputs inputs {
        .startup = std::move(startup_tx),
        .exports = std::move(export_rx),
        .wake = nullptr,
        .clock_anchor = {},
        .telemetry = rec.state.telemetry,
        .stop_flag = stop,
        .start_diagnostics = rec.state.start_diagnostics,
        .start_generation = 0,
        .window = kWindow,
        .recording_target = target,
        .services = rec.services(),
    };
    StartupResult result;
    {
        FileSizeLimit full(256);
        std::thread worker([&] { result = run_capture_worker(inputs); });
        auto started = startup_rx.recv_for(30s);
        EXPECT_EQ(started.status, RecvStatus::Value);
        if (started.status == RecvStatus::Value && *started.value) {
            rec.session = rec.platform.wait_for_started_session();
            rec.emit(3);
        } else if (started.value) {
            ADD_FAILURE() << started.value->error();
        }
        stop->store(true);
        worker.join();
    }
    ASSERT_FALSE(result) << "the worker ended well although the file could not be written";
    EXPECT_EQ(result.error().rfind("sink Finalize failed: File too large", 0), 0u) << result.error();
    const auto t = *rec.state.telemetry->with_locked([](CaptureTelemetry& v) { return v; });
    EXPECT_EQ(t.writer_submitted_frames, 3u);
    EXPECT_EQ(t.encoder_errors, 1u);
    // It ended a recording that had started: not a failed start.
    EXPECT_EQ(rec.status().last_start_error, std::nullopt);
}

TEST(RecordingWorker, AWriterThatCannotStartInTimeFailsTheStartAndReleasesTheSource)
{
    // A target that cannot be opened yet (a pipe nobody reads, as a stalled network folder would).
    SourceRecording rec(30s); // the start's own wait, past the writer's
    const auto target = rec.dir / "recording.mp4";
    ASSERT_EQ(::mkfifo(target.c_str(), 0600), 0);
    const auto began = std::chrono::steady_clock::now();
    auto started = rec.start(target);
    const auto took = std::chrono::steady_clock::now() - began;
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), "recording writer startup timed out: timed out waiting on channel");
    EXPECT_EQ(rec.status().last_start_error, started.error());
    EXPECT_LT(took, 10s);
    for (const auto& session : rec.platform.opened_sessions())
        EXPECT_TRUE(session->closed()) << "the capture source was left open";
    // Let the writer go: it opens the pipe, cannot write an MP4 into it and ends by itself.
    const int reader = ::open(target.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    EXPECT_TRUE(eventually([] { return threads_named("mz-rec-writer").empty(); }));
    ::close(reader);
}
