// Clips checked by the real tools: ffmpeg must decode them without a complaint, ffprobe must read the
// edit list and time base, mediainfo must see a Baseline AVC track.
#include "replay/mp4_writer.hpp"

#include "fakes/temp_dir.hpp"
#include "replay/replay_fixture.hpp"

#include <cstdio>
#include <gtest/gtest.h>
#include <sys/wait.h>

namespace {

using namespace mz::window_capture;
using namespace mz::replay_fixture;

// Result of one shell command: its exit code, or -1 when the pipe could not open or the command
// did not exit normally.
struct ToolRun {
    int status = -1;
    std::string output; // standard output and standard error together
};

ToolRun run(const std::string& command)
{
    ToolRun result;
    // The command runs through the shell with stderr folded into stdout, so a tool's complaints
    // end up in output.
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (!pipe)
        return result;
    char chunk[4096];
    std::size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0)
        result.output.append(chunk, n);
    int status = ::pclose(pipe);
    // A command killed by a signal reports -1 instead of a status.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

bool have_tool(const char* name)
{
    // command -v succeeds only when the shell can find the tool.
    return run(std::string("command -v ") + name).status == 0;
}

class Mp4RealTools : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto stream = load_fixture("baseline.h264");
        // A missing fixture or tool skips every test in the suite instead of failing it.
        if (!stream || !have_tool("ffmpeg") || !have_tool("ffprobe"))
            GTEST_SKIP() << "needs the generated fixture and ffmpeg/ffprobe";
        m_stream = std::move(*stream);
        // Every access unit goes into one buffer, placed on the fixture's frame grid, and each
        // window is cut from that buffer.
        for (auto& packet : packets_on_grid(m_stream.access_units))
            ASSERT_TRUE(push_replay_packet(m_buffer, std::move(packet)));
    }

    std::filesystem::path export_window(std::int64_t start_frame, std::int64_t end_frame)
    {
        // Frame numbers become grid timestamps. The clip's name carries the start frame, so each
        // window gets its own file.
        auto snap = snapshot_replay_window(m_buffer, grid_pts(start_frame), grid_pts(end_frame));
        EXPECT_TRUE(snap);
        auto clip = m_dir / ("clip-" + std::to_string(start_frame) + ".mp4");
        auto outcome = export_replay_mp4(make_input(std::move(*snap), m_stream.sequence_header, 192, 108), clip);
        EXPECT_TRUE(outcome) << outcome.error().message;
        return clip;
    }

    H264Stream m_stream;
    ReplayBuffer m_buffer;
    mz::fakes::TempDir m_dir;
};

TEST_F(Mp4RealTools, TenSecondsWithHalfASecondOfPrerollDecodeCleanly)
{
    // Frame 90 is 30 frames past the keyframe at 60. That gives 600 visible frames, 630 packets
    // including preroll, and 10 s at 60 fps.
    ASSERT_EQ(m_stream.access_units.size(), 720u);
    // Keyframes every 60 frames: a window from frame 90 decodes from frame 60.
    auto clip = export_window(90, 690);
    auto path = clip.string();

    // -xerror stops on the first decode error and -v error prints only errors, so a clean decode
    // leaves empty output and status 0.
    ToolRun decode = run("ffmpeg -nostdin -v error -xerror -i '" + path + "' -f null -");
    EXPECT_EQ(decode.status, 0);
    EXPECT_EQ(decode.output, "");

    ToolRun probe = run("ffprobe -v error -count_frames -count_packets -select_streams v:0 -show_entries "
                        "stream=nb_read_frames,nb_read_packets,time_base,duration -of default=noprint_wrappers=1 '"
        + path + "'");
    ASSERT_EQ(probe.status, 0) << probe.output;
    // A time base of 1/10,000,000 is the 100 ns unit the plan uses.
    EXPECT_NE(probe.output.find("time_base=1/10000000\n"), std::string::npos) << probe.output;
    EXPECT_NE(probe.output.find("duration=10.000000\n"), std::string::npos) << probe.output;
    EXPECT_NE(probe.output.find("nb_read_frames=600\n"), std::string::npos) << probe.output;
    EXPECT_NE(probe.output.find("nb_read_packets=630\n"), std::string::npos) << probe.output;

    // mediainfo is optional, and its checks run only where it is installed.
    if (have_tool("mediainfo")) {
        ToolRun info = run("mediainfo --Inform='Video;%Format%|%Format_Profile%|%Width%x%Height%' '" + path + "'");
        EXPECT_EQ(info.status, 0);
        EXPECT_EQ(info.output.substr(0, 4), "AVC|") << info.output;
        EXPECT_NE(info.output.find("Baseline"), std::string::npos) << info.output;
        EXPECT_NE(info.output.find("|192x108"), std::string::npos) << info.output;
    }
}

TEST_F(Mp4RealTools, AWindowStartingOnAKeyframeHasNoPreroll)
{
    // Frame 120 is a keyframe, so 60 frames decode from 60 packets and last exactly one second.
    auto clip = export_window(120, 180);
    ToolRun probe = run("ffprobe -v error -count_frames -count_packets -select_streams v:0 -show_entries "
                        "stream=nb_read_frames,nb_read_packets,duration -of default=noprint_wrappers=1 '"
        + clip.string() + "'");
    ASSERT_EQ(probe.status, 0) << probe.output;
    EXPECT_NE(probe.output.find("nb_read_frames=60\n"), std::string::npos) << probe.output;
    EXPECT_NE(probe.output.find("nb_read_packets=60\n"), std::string::npos) << probe.output;
    EXPECT_NE(probe.output.find("duration=1.000000\n"), std::string::npos) << probe.output;
}

} // namespace
