// The recording mode on a real X window: the stand-in game captured through the worker, read back and
// written by the recording writer into an MP4 file.
#include "real_capture_fixture.hpp"
#include "thread_names.hpp"
#include "window_capture/export_handoff.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sys/stat.h>
#include <thread>

using namespace mz;
using namespace mz::test;
using namespace mz::window_capture;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kFrame100ns = 166'666;

// "key=value" lines as ffprobe's default writer prints them.
std::string field(const std::string& text, const std::string& key)
{
    const auto at = text.find(key + "=");
    if (at == std::string::npos)
        return {};
    const auto begin = at + key.size() + 1;
    return text.substr(begin, text.find('\n', begin) - begin);
}

std::set<std::string> listing(const fs::path& dir)
{
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec))
        names.insert(entry.path().filename().string());
    return names;
}

bool can_create_in(const fs::path& dir)
{
    const auto probe = dir / ".probe";
    if (!std::ofstream(probe))
        return false;
    fs::remove(probe);
    return true;
}

class RecordingMode : public RealCaptureTest {
protected:
    void SetUp() override { make_state(system_capture_services()); }
    void TearDown() override
    {
        RealCaptureTest::TearDown();
        if (!immutable.empty())
            (void)std::system(("chattr -i '" + immutable.string() + "' 2>/dev/null").c_str());
        if (!locked.empty())
            ::chmod(locked.c_str(), 0755); // so the temporary folder can go
    }

    fs::path immutable; // a folder made immutable for the test, undone at teardown
    fs::path locked; // a folder made read-only for the test, undone at teardown
};

} // namespace

TEST_F(RecordingMode, TheGameIsWrittenIntoAnMp4WhileExportsAreAnsweredUnavailable)
{
    StandinGame game({ "--width", "640", "--height", "360" });
    ASSERT_NE(game.window(), 0u);
    const fs::path target = temp.path() / "recording.mp4";
    testing::internal::CaptureStderr();
    auto started = start_window_capture_recording(*state, game.window(), target);
    ASSERT_TRUE(started) << started.error() << testing::internal::GetCapturedStderr();
    const std::string started_json = records::to_compact_json(*started);
    EXPECT_NE(started_json.find("\"encoderPath\":null"), std::string::npos) << started_json;

    // Enough frames to make a file, however slowly a loaded machine lets the game draw.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (status().writer_submitted_frames < 30 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(threads_named("mz-capture").empty()) << "the capture worker has a name";
    EXPECT_FALSE(threads_named("mz-rec-writer").empty()) << "the recording writer has a name";

    // No replay buffer behind this capture: an export is refused, and no clip appears.
    const fs::path clip = temp.path() / "clip.mp4";
    auto queued = queue_replay_export(*state, 0, std::numeric_limits<std::int64_t>::max(), clip);
    ASSERT_TRUE(queued) << queued.error().message;
    auto reply = queued->recv_for(30s);
    ASSERT_EQ(reply.status, RecvStatus::Value);
    ASSERT_FALSE(reply.value->has_value());
    EXPECT_EQ(reply.value->error().message, "automatic replay encoder is unavailable");
    EXPECT_EQ(reply.value->error().kind, ReplayExportErrorKind::CaptureUnavailable);

    const auto stopped = stop_window_capture(*state);
    const std::string log = testing::internal::GetCapturedStderr();
    const std::string json = records::to_compact_json(stopped);
    EXPECT_FALSE(fs::exists(clip));
    ASSERT_GE(stopped.writer_submitted_frames, 30u) << json << log;
    EXPECT_EQ(stopped.encoder_errors, 0u) << json;
    EXPECT_EQ(stopped.submitted_packets, 0u) << json;
    ASSERT_TRUE(stopped.writer_first_system_relative_time_100ns && stopped.writer_last_system_relative_time_100ns) << json;
    const std::int64_t span = *stopped.writer_last_system_relative_time_100ns - *stopped.writer_first_system_relative_time_100ns;
    // Paced onto the 60 fps grid: no two frames share a sixtieth of a second.
    EXPECT_LE(std::int64_t(stopped.writer_submitted_frames), span / kFrame100ns + 1) << json;

    // The file the stop finished: H.264 in MP4, every written frame in it, lasting from the first
    // frame's time to the end of the last one's sixtieth of a second.
    const std::string probe = run_command("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                                          "stream=codec_name,width,height,nb_read_frames,duration:format=format_name -of default=nw=1 '"
        + target.string() + "' 2>&1");
    EXPECT_EQ(field(probe, "codec_name"), "h264") << probe;
    EXPECT_NE(field(probe, "format_name").find("mp4"), std::string::npos) << probe;
    EXPECT_EQ(field(probe, "width"), "640") << probe;
    EXPECT_EQ(field(probe, "height"), "360") << probe;
    EXPECT_EQ(field(probe, "nb_read_frames"), std::to_string(stopped.writer_submitted_frames)) << probe << json;
    const double duration = std::atof(field(probe, "duration").c_str());
    EXPECT_GE(duration, double(span + kFrame100ns) / 1e7 - 0.001) << probe << json;
    EXPECT_LE(duration, double(span + kFrame100ns) / 1e7 + 0.001) << probe << json;
}

TEST_F(RecordingMode, AnUnusableTargetFailsTheStartWithTheWritersTextAndLeavesNoFile)
{
    StandinGame game({ "--width", "640", "--height", "360" });
    ASSERT_NE(game.window(), 0u);

    const fs::path missing = temp.path() / "missing";
    const fs::path read_only = temp.path() / "read-only";
    fs::create_directory(read_only);
    std::ofstream(read_only / "notes.txt") << "the user's own file";
    fs::create_directory(read_only / "empty");
    fs::create_symlink(read_only / "notes.txt", read_only / "link");
    ::chmod(read_only.c_str(), 0555);
    locked = read_only;
    if (can_create_in(read_only)) { // the superuser writes through modes; an immutable folder stops it too
        immutable = read_only;
        (void)std::system(("chattr +i '" + read_only.string() + "' 2>/dev/null").c_str());
    }
    const bool read_only_holds = !can_create_in(read_only);
    const auto before = listing(read_only);

    struct Case {
        const char* name;
        fs::path target;
        std::string error_start;
    };
    const std::string prefix = "capture 640x360@60/1: ";
    const Case cases[] = {
        { "missing folder", missing / "recording.mp4", prefix + "recording output directory does not exist" },
        { "read-only folder", read_only / "recording.mp4", prefix + "MFCreateSinkWriterFromURL failed: " },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.target.parent_path() == read_only && !read_only_holds) {
            ADD_FAILURE() << "no way to make a folder read-only here";
            continue;
        }
        testing::internal::CaptureStderr();
        auto started = start_window_capture_recording(*state, game.window(), c.target);
        testing::internal::GetCapturedStderr();
        ASSERT_FALSE(started) << "the start succeeded";
        EXPECT_EQ(started.error().rfind(c.error_start, 0), 0u) << started.error();
        const auto after = status();
        EXPECT_FALSE(after.enabled);
        EXPECT_EQ(after.last_start_error, started.error());
        EXPECT_FALSE(fs::exists(c.target));
    }
    EXPECT_FALSE(fs::exists(missing));
    EXPECT_EQ(listing(read_only), before);
    std::ifstream notes(read_only / "notes.txt");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(notes), {}), "the user's own file");
}
