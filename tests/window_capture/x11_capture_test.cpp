// Window capture against the real X11 capture source on a private X server, with the stand-in game as
// the captured window and a scripted encoder.
#include "window_capture/window_capture.hpp"

#include "fakes/private_xvfb.hpp"
#include "platform/clock/clock.hpp"
#include "window_capture/fake_encoder.hpp"
#include "window_capture/frame_arrival.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <map>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// Declared so that each spawned child inherits this test process's environment unchanged.
extern char** environ;

namespace mz::window_capture {
namespace {

using namespace std::chrono_literals;
using records::EncoderFailureKind;

// How long a test waits for what it needs (the worker's start-up answer, frames, packets): it goes on as
// soon as that comes, and a loaded two-core machine may take seconds where an idle one takes milliseconds.
constexpr auto kEventDeadline = 60s;

// The services with the test's deadline for the worker's start-up answer in place of the program's 5 s.
CaptureServices with_test_startup_wait(CaptureServices services)
{
    // Only the start-up wait changes; every other service passes through as given.
    services.startup_wait = kEventDeadline;
    return services;
}

// Spawns argv with stdout on a pipe; returns the pid and the first line written.
std::pair<pid_t, std::string> spawn_reading_line(std::vector<std::string> argv, bool quiet_stderr = true)
{
    // fds[0] is the read end kept by the parent, and fds[1] is the write end that becomes the
    // child's stdout.
    int fds[2];
    if (::pipe(fds) != 0)
        return { -1, {} };
    std::vector<char*> args;
    for (auto& a : argv)
        args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child closes its copy of the read end, so the pipe has no stray reader in the child.
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    // With quiet_stderr, the child's stderr goes to /dev/null so its messages stay out of the test
    // output.
    if (quiet_stderr)
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    // posix_spawnp searches PATH for args[0]. On failure pid stays -1, and the read loop below
    // never runs.
    if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    // The parent's write end was closed just above, so read returns 0 (EOF) if the child exits or
    // closes stdout before writing a newline, instead of blocking forever.
    std::string line;
    char c;
    // Reads one byte at a time and stops at the first newline. The call returns as soon as the
    // first line is complete, without waiting for the child to exit. The newline itself is not
    // kept.
    while (pid > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n')
        line += c;
    ::close(fds[0]);
    return { pid, line };
}

// Resets pid to -1 so a second call, such as from a fixture destructor after a test already
// stopped the child, does nothing. Blocks in waitpid until the child has exited after SIGTERM.
void stop_child(pid_t& pid)
{
    if (pid > 0) {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
        pid = -1;
    }
}

// One private Xvfb for this program.
const auto* const kDisplay = ::testing::AddGlobalTestEnvironment(new fakes::PrivateDisplayEnvironment("1280x1024x24"));

struct X11Capture : ::testing::Test {
    platform::Clock& clock = platform::system_clock();
    std::map<std::string, std::string> env;
    std::shared_ptr<testing::FakeEncoderScript> script = std::make_shared<testing::FakeEncoderScript>();
    pid_t game = -1;
    platform::capture::WindowHandle window = 0;
    // This initialiser calls services(), which reads clock, env and script, so state must stay
    // declared after those members.
    WindowCaptureState state = *new_window_capture_state(32, services());

    CaptureServices services()
    {
        CaptureServices s;
        s.platform = &platform::capture::system_capture_platform();
        s.clock = &clock;
        // Lookups go to the fixture's env map rather than the real environment, so a test can set
        // or clear variables between starts.
        s.env = [this](const char* name) -> std::optional<std::string> {
            auto it = env.find(name);
            return it == env.end() ? std::nullopt : std::optional(it->second);
        };
        // Every encoder built here shares the fixture's one script, so the test can read
        // submissions from any start through script.
        s.select_encoder = [this](const EncoderSelectArgs& args) -> std::expected<std::unique_ptr<CaptureEncoder>, EncoderError> {
            return std::make_unique<testing::FakeEncoder>(script, args.telemetry);
        };
        return with_test_startup_wait(std::move(s));
    }

    void start_game(std::uint32_t width, std::uint32_t height)
    {
        auto [pid, line] = spawn_reading_line({ MZ_STANDIN_GAME_PATH, "--width", std::to_string(width), "--height",
            std::to_string(height), "--fps", "120" });
        game = pid;
        ASSERT_GT(game, 0);
        // rfind(prefix, 0) == 0 is a starts-with check. The game's first line must begin with
        // "window=0x".
        ASSERT_EQ(line.rfind("window=0x", 0), 0u) << line;
        // substr(9) skips the nine characters of "window=0x", and the rest is parsed as
        // hexadecimal.
        window = std::stoull(line.substr(9), nullptr, 16);
    }

    // Capture is stopped before the game is killed, so the capture ends while its window still
    // exists.
    ~X11Capture() override
    {
        stop_window_capture(state);
        stop_child(game);
    }
};

TEST_F(X11Capture, FramesOfARealWindowReachTheEncoderPaced)
{
    // An odd size. The expectations below show each encode dimension rounded down to even, 641x361
    // becoming 640x360, while capture_width keeps 641.
    start_game(641, 361);
    auto started = start_window_capture(state, window);
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(started->capture_width, 641u);
    EXPECT_EQ(started->encode_width, 640u);
    EXPECT_EQ(started->encode_height, 360u);

    ASSERT_TRUE(script->wait_for_submitted(6, kEventDeadline));
    auto stopped = stop_window_capture(state);
    EXPECT_FALSE(stopped.enabled);
    // The script's submitted list is read under its mutex after stopping.
    std::lock_guard lock(script->mutex);
    const auto& frames = script->submitted;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        EXPECT_TRUE(frames[i].had_pixels);
        EXPECT_FALSE(frames[i].follow);
        if (i > 0) {
            auto step = frames[i].slot_100ns - frames[i - 1].slot_100ns;
            EXPECT_GE(step, FRAME_INTERVAL_100NS);
            EXPECT_EQ(step % FRAME_INTERVAL_100NS, 0) << i; // one grid from the first frame on
        }
    }
    // The counter may run ahead of what reached the encoder.
    EXPECT_GE(stopped.captured_frames, frames.size());
}

TEST_F(X11Capture, MissingWindowFailsAtCreateForWindowWithoutRetry)
{
    auto started = start_window_capture(state, 0x7fff0001);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().rfind("CreateForWindow failed: ", 0), 0u) << started.error();
    // The code is checked in parentheses as part of the message text.
    EXPECT_NE(started.error().find("(0x80070578)"), std::string::npos) << started.error();
}

TEST_F(X11Capture, SimulatedDefaultDeviceFailureOnAHostWithoutGpu)
{
    // The simulated default-device failure only leads to the expected "no hardware adapter"
    // message when there are no render nodes to retry on.
    if (std::filesystem::exists("/dev/dri"))
        GTEST_SKIP() << "this host has render nodes";
    start_game(320, 240);
    env["MIRELO_ZANDIT_SIMULATE_DEFAULT_DEVICE_FAILURE"] = "1";
    EXPECT_EQ(start_window_capture(state, window).error(),
        "default adapter path: simulated default device failure (MIRELO_ZANDIT_SIMULATE_DEFAULT_DEVICE_FAILURE=1); "
        "enumerated adapters: no hardware adapter available to retry");
    // With env empty, the lookup returns nullopt for the simulation variable, so the second start
    // takes the normal path.
    env.clear();
    ASSERT_TRUE(start_window_capture(state, window)); // the software device captures
}

TEST_F(X11Capture, ProductionServicesEncodeTheWindow)
{
    start_game(320, 240);
    // Replaces the fixture's unstarted state. The destructor then stops this production-services
    // state.
    state = *new_window_capture_state(32, with_test_startup_wait(system_capture_services()));
    auto started = start_window_capture(state, window);
    ASSERT_TRUE(started) << started.error();
    ASSERT_TRUE(started->encoder_path);
    ASSERT_TRUE(started->adapter_identity);
    records::WindowCaptureStatus status;
    // Polls the snapshot every 20 ms until three packets are seen or the deadline passes. status
    // keeps the last snapshot for the checks below.
    for (auto end = std::chrono::steady_clock::now() + kEventDeadline; std::chrono::steady_clock::now() < end;) {
        status = window_capture_status_snapshot(state);
        if (status.submitted_packets >= 3)
            break;
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_GE(status.submitted_packets, 3u);
    EXPECT_GE(status.replay_keyframes, 1u);
    // The streamed message dereferences the failure only when the expectation fails, which is
    // exactly when it is set.
    EXPECT_FALSE(status.last_encoder_failure) << records::log_name(*status.last_encoder_failure);
}

int run(std::vector<std::string> argv)
{
    std::vector<char*> args;
    for (auto& a : argv)
        args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0)
        return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Returns -1 when spawning fails or the child did not exit normally, such as when killed by a
    // signal, and otherwise its exit code.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = kEventDeadline)
{
    auto end = std::chrono::steady_clock::now() + limit;
    // The condition is checked before the clock, so a condition that is already true never sleeps.
    // After the deadline passes, there is one more check before giving up.
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

TEST_F(X11Capture, AResizedWindowIsFollowedAndThenEnds)
{
    start_game(640, 480);
    ASSERT_TRUE(start_window_capture(state, window));
    ASSERT_TRUE(script->wait_for_submitted(2, kEventDeadline)); // the encoder has output, so a resize can be followed
    auto id = std::to_string(window);
    ASSERT_EQ(run({ "xdotool", "windowsize", id, "600", "480" }), 0);
    ASSERT_TRUE(eventually([&] { return resize_following_active(state); }));
    auto status = window_capture_status_snapshot(state);
    ASSERT_EQ(status.resize_events.size(), 1u);
    const auto& event = status.resize_events[0];
    EXPECT_TRUE(event.followed);
    EXPECT_EQ(event.src_width, 600u);
    EXPECT_EQ(event.dst_width, 600u);
    // The 600-wide source sits centred in the 640-wide frame: (640 - 600) / 2 = 20.
    EXPECT_EQ(event.dst_x, 20);
    EXPECT_GT(event.at_utc_ms, 0);

    ASSERT_EQ(run({ "xdotool", "windowsize", id, "640", "480" }), 0);
    // Going back to the size capture began with ends following.
    ASSERT_TRUE(eventually([&] { return !resize_following_active(state); }));
    // Ending the follow does not count as an unsupported resize.
    EXPECT_FALSE(capture_resize_unsupported(state));
}

} // namespace
} // namespace mz::window_capture
