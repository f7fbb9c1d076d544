// Real capture of the stand-in game: X11 source, capture worker, libx264, replay buffer.
#include "real_capture_fixture.hpp"
#include "replay/mp4_writer.hpp"
#include "replay/replay_buffer.hpp"
#include "window_capture/window_capture.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <thread>

using namespace mz;
using namespace mz::test;
using namespace mz::window_capture;
using namespace std::chrono_literals;

namespace {

// Passes everything to the real encoder and, when the worker drops it at teardown, writes the sequence
// header and every access unit of its replay buffer to an Annex B file, and the whole buffer as an MP4
// clip (with the packets' own times) beside it.
class DumpingEncoder final : public CaptureEncoder {
public:
    // Owns the selected encoder; `path` is the base name of the .h264 file and of the .mp4 and
    // .error files beside it.
    DumpingEncoder(std::unique_ptr<CaptureEncoder> inner, std::string path)
        : m_inner(std::move(inner))
        , m_path(std::move(path))
    {
    }
    ~DumpingEncoder() override
    {
        std::ofstream out(m_path, std::ios::binary);
        // The whole store is copied under its lock, so the file writes below run without holding
        // it.
        const auto stored = m_inner->replay_store()->with_locked([](const ReplayStore& s) { return s; }).value();
        const auto& header = stored.sequence_header;
        // The sequence header goes first so the raw stream can be decoded from its start.
        out.write(reinterpret_cast<const char*>(header.data()), static_cast<std::streamsize>(header.size()));
        const ReplayBuffer& buffer = stored.buffer;
        for (const auto& packet : buffer.packets)
            out.write(reinterpret_cast<const char*>(packet.data.data()), static_cast<std::streamsize>(packet.data.size()));
        // Without packets there is nothing to time, so no MP4 and no .error file are written.
        if (buffer.packets.empty())
            return;
        // A loaded machine paces the software encoder down to gaps an export refuses; each picture
        // lasts until the next one here, so the clip spans the capture whatever its pacing.
        ReplayBuffer whole;
        // Each duration becomes the gap to the next packet's pts; with pts 0, 33 and 100 the
        // durations become 33 and 67, and the last packet keeps its own duration.
        for (std::size_t i = 0; i < buffer.packets.size(); ++i) {
            ReplayPacket packet = buffer.packets[i];
            if (i + 1 < buffer.packets.size())
                packet.duration = buffer.packets[i + 1].pts - packet.pts;
            (void)push_replay_packet(whole, std::move(packet));
        }
        const auto& last = whole.packets.back();
        // The window runs from the first pts to the end of the last packet, so the snapshot takes
        // every packet.
        auto snapshot = snapshot_replay_window(whole, whole.packets.front().pts, last.pts + last.duration);
        if (!snapshot) {
            // Failures go to a side file, because a destructor cannot fail the test; the bit-rate
            // test prints that file.
            std::ofstream(m_path + ".error") << "snapshot: " << to_string(snapshot.error());
            return;
        }
        ReplayExportInput input;
        input.snapshot = std::move(*snapshot);
        input.sequence_header = SharedBytes::copy_of(header);
        input.clock.clock_source = "utc_epoch_ms+qpc+wgc_system_relative_time";
        // The clip size comes from set_clip_size and stays 0 if that is never called.
        input.width = m_width;
        input.height = m_height;
        if (auto written = export_replay_mp4(std::move(input), m_path + ".mp4"); !written)
            std::ofstream(m_path + ".error") << "export: " << written.error().message;
    }
    // Called by the fixture's encoder selection with the encode size of the session.
    void set_clip_size(std::uint32_t width, std::uint32_t height)
    {
        m_width = width;
        m_height = height;
    }
    bool is_hardware() const override { return m_inner->is_hardware(); }
    std::expected<void, EncoderError> drain_output() override { return m_inner->drain_output(); }
    bool can_take_frame() const override { return m_inner->can_take_frame(); }
    std::expected<void, EncoderError> submit_frame(PacedFrame frame, std::uint64_t pending) override
    {
        return m_inner->submit_frame(std::move(frame), pending);
    }
    // The dump reads the store of the inner encoder through this same pointer.
    Guarded<ReplayStore>* replay_store() const override { return m_inner->replay_store(); }

private:
    std::unique_ptr<CaptureEncoder> m_inner;
    std::string m_path;
    std::uint32_t m_width = 0, m_height = 0;
};

// Runs the real capture services with the chosen H.264 encoder wrapped in DumpingEncoder, so each
// test leaves a stream on disk for ffmpeg and ffprobe.
class CaptureEndToEnd : public RealCaptureTest {
protected:
    void SetUp() override
    {
        CaptureServices services = system_capture_services();
        // The wrapper is built inside the selection callback because the encoder is created by the
        // capture worker, not by the test.
        services.select_encoder =
            [path = dump_path()](const EncoderSelectArgs& args) -> std::expected<std::unique_ptr<CaptureEncoder>, EncoderError> {
            auto encoder = select_h264_encoder(args);
            // Selection errors pass through unchanged, so start failures look the same as without
            // the wrapper.
            if (!encoder)
                return std::unexpected(encoder.error());
            auto dumping = std::make_unique<DumpingEncoder>(std::move(*encoder), path);
            dumping->set_clip_size(args.encode_width, args.encode_height);
            return dumping;
        };
        make_state(std::move(services));
    }
    // Kept in the fixture's temp folder, so each test gets a fresh file.
    std::string dump_path() const { return (temp.path() / "replay.h264").string(); }
    // Starts capturing the game and waits until the encoder has stored a packet.
    bool start_and_await_packets(const StandinGame& game)
    {
        if (!start_window_capture(*state, game.window()))
            return false;
        // Polls at most 250 × 20 ms = 5 s for the first stored packet.
        for (int i = 0; i < 250 && status().submitted_packets == 0; ++i)
            std::this_thread::sleep_for(20ms);
        return status().submitted_packets > 0;
    }
};

} // namespace

TEST_F(CaptureEndToEnd, SixSecondsOfTheGameFillTheReplayBufferWithDecodableBaseline)
{
    StandinGame game({ "--width", "1280", "--height", "720" });
    ASSERT_NE(game.window(), 0u);
    // Stderr is captured so the encoder's log lines can be checked and shown when a start fails.
    testing::internal::CaptureStderr();
    auto started = start_window_capture(*state, game.window());
    ASSERT_TRUE(started) << started.error() << testing::internal::GetCapturedStderr();
    // Six seconds of capture, and on a loaded machine as long as the software encoder needs for its
    // first 50 packets.
    const auto six_seconds = std::chrono::steady_clock::now() + 6s;
    const auto deadline = six_seconds + 60s;
    while (std::chrono::steady_clock::now() < six_seconds
        || (status().submitted_packets < 50 && std::chrono::steady_clock::now() < deadline))
        std::this_thread::sleep_for(50ms);
    const auto during = status();
    // The status is read before the stop, so the checks see the running session.
    const std::string json = records::to_compact_json(during);
    stop_window_capture(*state);
    const std::string log = testing::internal::GetCapturedStderr();

    EXPECT_NE(json.find("\"enabled\":true"), std::string::npos) << json;
    EXPECT_NE(json.find("\"encoderPath\":\"mediaFoundationSoftwareH264\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"encodeWidth\":1280"), std::string::npos) << json;
    EXPECT_GE(during.submitted_packets, 50u) << json;
    EXPECT_GE(during.replay_keyframes, 1u);
    // A loaded machine can hold the encoder up past the frame pool; what it then refuses is counted as
    // back-pressure and nothing else.
    if (during.dropped_packets > 0) {
        EXPECT_NE(json.find("\"lastEncoderFailure\":\"backpressure\""), std::string::npos) << json;
    }
    EXPECT_EQ(during.encoder_errors, 0u) << json;
    // Without /dev/dri no hardware encoder can be found, so both the recorded rejection and the
    // logged fallback to software are expected.
    if (access("/dev/dri", F_OK) != 0) {
        EXPECT_EQ(during.last_hardware_rejection, "HardwareUnavailable: no Media Foundation hardware H.264 encoder is available");
        EXPECT_NE(log.find("[capture-encoder] hardware layer failed, falling back to software: HardwareUnavailable: "
                           "no Media Foundation hardware H.264 encoder is available"),
            std::string::npos);
    }

    int code = -1;
    // ffmpeg decodes the whole stream to null; exit code 0 and empty error output mean every
    // access unit decoded.
    const std::string decode = run_command("ffmpeg -v error -i '" + dump_path() + "' -f null - 2>&1", &code);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(decode, "");
    const std::string probe = run_command("ffprobe -v error -select_streams v:0 -show_entries stream=profile,width,height -of default=nw=1 '"
        + dump_path() + "' 2>&1");
    EXPECT_NE(probe.find("profile=Constrained Baseline"), std::string::npos) << probe;
    EXPECT_NE(probe.find("width=1280"), std::string::npos) << probe;
    EXPECT_NE(probe.find("height=720"), std::string::npos) << probe;
}

TEST_F(CaptureEndToEnd, ADestroyedWindowEndsTheSessionAndStopIsQuick)
{
    StandinGame game({ "--width", "640", "--height", "360" });
    ASSERT_NE(game.window(), 0u);
    testing::internal::CaptureStderr();
    ASSERT_TRUE(start_and_await_packets(game));
    // SIGKILL removes the window without any orderly close, so the capture has to notice the
    // window is gone.
    game.kill(SIGKILL);
    // Gives the capture time to see the window vanish before stop is timed.
    std::this_thread::sleep_for(300ms);
    const auto before = std::chrono::steady_clock::now();
    const auto stopped = stop_window_capture(*state);
    const auto took = std::chrono::steady_clock::now() - before;
    testing::internal::GetCapturedStderr();
    // A stop after the window is gone must not wait on frames that will never come.
    EXPECT_LT(took, 1s);
    EXPECT_FALSE(stopped.enabled);
    EXPECT_GT(stopped.submitted_packets, 0u);
}

TEST_F(CaptureEndToEnd, AResizeUnderTheSoftwareEncoderIsDeniedAsStructural)
{
    StandinGame game({ "--width", "640", "--height", "360" });
    ASSERT_NE(game.window(), 0u);
    testing::internal::CaptureStderr();
    ASSERT_TRUE(start_and_await_packets(game));
    // Resizing to 500x300 differs from the 640x360 session size the encoder was started with.
    ASSERT_TRUE(resize_window(game.window(), 500, 300));
    // Polls at most 100 × 20 ms = 2 s for the resize to be turned down.
    for (int i = 0; i < 100 && !capture_resize_unsupported(*state); ++i)
        std::this_thread::sleep_for(20ms);
    const auto after = status();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(capture_resize_unsupported(*state)) << records::to_compact_json(after) << log;
    EXPECT_FALSE(resize_following_active(*state));
    ASSERT_FALSE(after.resize_events.empty());
    // The last recorded resize event is marked as not followed.
    EXPECT_FALSE(after.resize_events.back().followed);
    EXPECT_NE(log.find("[capture-resize] recording terminated: session=640x360 frame=500x300"), std::string::npos) << log;
    EXPECT_NE(log.find("denial=structural"), std::string::npos) << log;
}

TEST_F(CaptureEndToEnd, TwentySecondsThroughTheSoftwarePathCarryTheConfiguredBitRate)
{
    StandinGame game({ "--width", "1280", "--height", "720" });
    ASSERT_NE(game.window(), 0u);
    testing::internal::CaptureStderr();
    ASSERT_TRUE(start_and_await_packets(game)) << testing::internal::GetCapturedStderr();
    std::this_thread::sleep_for(20s);
    const std::string json = records::to_compact_json(status());
    stop_window_capture(*state);
    // Dropping the state lets the worker drop the encoder, whose destructor writes the MP4 that is
    // probed next.
    state.reset(); // the worker has dropped the encoder, which wrote the clip
    testing::internal::GetCapturedStderr();
    ASSERT_NE(json.find("\"encoderPath\":\"mediaFoundationSoftwareH264\""), std::string::npos) << json;

    const std::string probe = run_command("ffprobe -v error -select_streams v:0 -show_entries stream=bit_rate,duration -of "
                                          "default=nw=1 '"
        + dump_path() + ".mp4' 2>&1");
    // A missing key reads as 0.0, so the checks fail with the probe output instead of throwing.
    const auto field = [&](const std::string& key) {
        const auto at = probe.find(key + "=");
        return at == std::string::npos ? 0.0 : std::atof(probe.c_str() + at + key.size() + 1);
    };
    // The .error file is empty or absent when the export succeeded; its text is added to the
    // failure message.
    std::ifstream error(dump_path() + ".error");
    const std::string why((std::istreambuf_iterator<char>(error)), std::istreambuf_iterator<char>());
    // More than 15 of the 20 s must be in the clip, leaving room for start-up and pacing delays.
    EXPECT_GT(field("duration"), 15.0) << probe << why;
    const double configured = 8'000'000;
    // 15 % of 8 000 000 allows 1 200 000 bit/s either way.
    EXPECT_NEAR(field("bit_rate"), configured, configured * 0.15) << probe;
}
