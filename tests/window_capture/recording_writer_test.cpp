#include "encoder_test_support.hpp"
#include "fakes/temp_dir.hpp"
#include "window_capture/recording_writer.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

using namespace mz;
using namespace mz::test;
using namespace mz::window_capture;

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
    struct Case {
        CapturedFrame bad;
        std::string error;
    };
    const Case cases[] = {
        { frame_at(2, 1'000, 64, 32), "frame timestamps must be monotonic" },
        { frame_at(2, 9'000'000, 32, 32), "frame dimensions 32x32 do not match writer 64x32" },
        { [] {
             auto f = frame_at(2, 9'000'000, 64, 32);
             f.pixels.clear();
             return f;
         }(),
            "MP4 writer requires BGRA8 pixel payload" },
        { frame_at(0, 9'000'000, 64, 32), "frame sequence must be positive" },
    };
    for (const auto& c : cases) {
        Recording rec;
        auto result = rec.run(rec.dir.path() / "r.mp4", 64, 32,
            { frame_at(1, 5'000'000, 64, 32), c.bad, frame_at(3, 9'500'000, 64, 32) });
        ASSERT_FALSE(result) << c.error;
        EXPECT_EQ(result.error(), c.error);
        EXPECT_TRUE(rec.halted->load());
        auto t = *rec.telemetry->with_locked([](CaptureTelemetry& v) { return v; });
        EXPECT_EQ(t.encoder_errors, 1u);
        EXPECT_EQ(t.writer_submitted_frames, 1u);
        EXPECT_TRUE(std::filesystem::exists(rec.dir.path() / "r.mp4"));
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

    auto too_small = pack_recording_pixels(f, { padded.data(), 24, 5, 3 }, 6, 2);
    ASSERT_FALSE(too_small);
    EXPECT_EQ(too_small.error(), "recording staging texture returned an invalid mapping");
}
