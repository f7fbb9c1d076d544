// A replay export from the real capture of the stand-in game on a private X server: production capture
// services (X11 source, H.264 encoder, export server), handle_export, and ffmpeg as the clip's judge.
#include "capture_coordinator/coordinator_internal.hpp"
#include "capture_coordinator/export_internal.hpp"
#include "fakes/private_xvfb.hpp"
#include "fakes/temp_dir.hpp"
#include "platform/clock/clock.hpp"
#include "records/receipt_reader.hpp"
#include "replay/receipt_capture.hpp"
#include "window_capture/window_capture.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// posix_spawnp hands each child this environment, so the game sees the DISPLAY set by setenv just
// before it is spawned.
extern char** environ;

namespace mz::capture_coordinator {
namespace {

using namespace std::chrono_literals;
namespace wc = window_capture;

// The request built below names the same session as the coordinator status, so the export is for
// the session being captured.
constexpr const char* kSession = "feedfacefeedfacefeedfacefeedfacefeedfacefeedfacefeedfacefeedface";

// A child with stdout on a pipe; its pid and the first line it prints.
struct Child {
    // Stays -1 when the pipe or the spawn fails; the destructor then signals and reaps nothing.
    pid_t pid = -1;
    std::string first_line;

    // Blocks until the child prints its first line or closes stdout; stderr goes to /dev/null so
    // only stdout reaches the pipe.
    explicit Child(std::vector<std::string> argv)
    {
        int fds[2];
        if (::pipe(fds) != 0)
            return;
        std::vector<char*> args;
        for (auto& a : argv)
            args.push_back(a.data());
        args.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0)
            pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        // The parent's write end is closed above, so a child that exits without a newline gives
        // read an end of file instead of a hang.
        char c;
        while (pid > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n')
            first_line += c;
        ::close(fds[0]);
    }
    // SIGTERM, then waitpid reaps the child so no zombie outlives the test.
    ~Child()
    {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    }
};

// Runs a shell-free command line and returns its exit status and what it wrote to stderr.
std::pair<int, std::string> run_capturing_stderr(std::vector<std::string> argv)
{
    int fds[2];
    if (::pipe(fds) != 0)
        return { -1, {} };
    std::vector<char*> args;
    for (auto& a : argv)
        args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The mirror of Child: stderr goes to the pipe and stdout to /dev/null.
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    std::string text;
    char buffer[512];
    // The pipe is drained to end of file before waitpid, so a child writing a lot of stderr never
    // blocks on a full pipe while the parent waits.
    for (ssize_t n; spawned == 0 && (n = ::read(fds[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, std::size_t(n));
    ::close(fds[0]);
    int status = -1;
    if (spawned == 0)
        ::waitpid(pid, &status, 0);
    // -1 covers a failed pipe, a failed spawn and a child ended by a signal.
    return { spawned == 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1, text };
}

TEST(ExportFromRealCapture, AFiveSecondWindowBecomesAValidClipWithAMatchingReceipt)
{
    fakes::PrivateXvfb display("1280x1024x24");
    ASSERT_FALSE(display.display().empty()) << "Xvfb did not report a display";
    ::setenv("DISPLAY", display.display().c_str(), 1);
    Child game({ MZ_STANDIN_GAME_PATH, "--width", "640", "--height", "360", "--fps", "60" });
    // rfind at position 0 is a prefix test; substr(9) skips the nine characters of "window=0x", so
    // "window=0x4200007" parses as hex 0x4200007.
    ASSERT_EQ(game.first_line.rfind("window=0x", 0), 0u) << game.first_line;
    auto window = std::stoull(game.first_line.substr(9), nullptr, 16);

    fakes::TempDir root;
    auto capture = wc::make_shared_window_capture_state(*wc::new_window_capture_state(32, wc::system_capture_services()));
    auto coordinator = std::make_shared<CaptureCoordinatorState>();
    coordinator->data_root = root / "data";
    coordinator->window_capture = capture;
    coordinator->clock = &platform::system_clock();
    (void)coordinator->status.with_locked([](records::CaptureCoordinatorStatus& s) {
        s.phase = records::CapturePhase::Capturing;
        s.capture_session_id = kSession;
    });

    records::CaptureClockAnchor anchor;
    {
        auto locked = capture->lock();
        auto started = wc::start_window_capture(**locked, window);
        ASSERT_TRUE(started) << started.error();
        anchor = *(*locked)->clock_anchor;
    }
    // Until the buffer holds a little more than the 5 s window.
    records::WindowCaptureStatus status;
    // At most 300 polls of 100 ms, about 30 s; 56,000,000 units of 100 ns are 5.6 s, a little more
    // than the 5 s window.
    for (int i = 0; i < 300; ++i) {
        status = *wc::desktop_window_capture_status(*capture);
        if (status.first_packet_pts_100ns && status.last_packet_pts_100ns
            && *status.last_packet_pts_100ns - *status.first_packet_pts_100ns >= 56'000'000)
            break;
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(status.first_packet_pts_100ns && status.last_packet_pts_100ns);
    // The anchor's monotonic ns over 100 is the packet clock in 100 ns units; a packet 60,000,000
    // units past it is 6,000 ms after utc_epoch_ms, so end_ms is utc_epoch_ms + 5,800 after the
    // 200 ms margin.
    const std::int64_t anchor_pts = std::int64_t(anchor.monotonic_elapsed_ns / 100);
    const std::int64_t end_ms = anchor.utc_epoch_ms + (*status.last_packet_pts_100ns - anchor_pts) / 10'000 - 200;
    // Run 3 puts the clip under runs/3, which is where the checks below look.
    const ExportReplayCall request { "xvfb-clip", kSession, 3, end_ms - 5'000, end_ms };

    auto answer = handle_export(request, coordinator);
    {
        auto locked = capture->lock();
        // Stopped before the answer is asserted, so a failed export still stops the capture.
        wc::stop_window_capture(**locked);
    }
    ASSERT_TRUE(answer) << answer.error();

    // canonical throws if the export never created the run folder.
    auto run = std::filesystem::canonical(root / "data" / "runs" / "3");
    auto clip = run / "video-xvfb-clip.mp4";
    // ffmpeg decodes every frame into the null muxer; with -xerror and -v error, a clean clip
    // needs exit 0 and empty stderr.
    auto [exit_code,
        errors] = run_capturing_stderr({ "ffmpeg", "-nostdin", "-v", "error", "-xerror", "-i", clip.string(), "-f", "null", "-" });
    EXPECT_EQ(exit_code, 0) << errors;
    EXPECT_EQ(errors, "");

    auto receipt = wc::read_capture_receipt(run / "video-xvfb-clip.receipt.json");
    ASSERT_TRUE(receipt) << receipt.error();
    EXPECT_EQ(receipt->file, *wc::file_fingerprint(clip));
    // 50,000,000 units of 100 ns are the requested 5,000 ms.
    EXPECT_EQ(receipt->replay.visible_duration_100ns, 50'000'000);
    EXPECT_GT(receipt->replay.packet_count, 0u); // the capture rate depends on the host
    EXPECT_EQ(receipt->replay.capture_clock.clock_source, "utc_epoch_ms+qpc+wgc_system_relative_time");
}

} // namespace
} // namespace mz::capture_coordinator
