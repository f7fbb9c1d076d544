// Raw input end to end on a private X server: XTest input (xdotool) through XInput2 raw events, the
// /proc game gate, the pump, the worker and buffer.bin.
#include "platform/processes/processes.hpp"
#include "raw_input/raw_input.hpp"
#include "raw_input/snapshot_file.hpp"

#include "fakes/private_xvfb.hpp"
#include "fakes/temp_dir.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace mz::raw_input {
namespace {

using namespace std::chrono_literals;

constexpr const char* kGame = "FPSAimTrainer-Win64-Shipping.exe";

pid_t spawn(const std::vector<std::string>& argv, const char* program = nullptr, int keep_fd = -1)
{
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (keep_fd < 0)
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawnp(&pid, program ? program : args[0], &actions, nullptr, args.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

int run(const std::vector<std::string>& argv)
{
    pid_t pid = spawn(argv);
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void stop_child(pid_t& pid)
{
    if (pid > 0) {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
        pid = -1;
    }
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 5000ms)
{
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (condition())
            return true;
        std::this_thread::sleep_for(20ms);
    }
    return condition();
}

bool game_running()
{
    auto processes = platform::system_process_lister().list();
    if (!processes)
        return false;
    for (const auto& p : *processes) {
        if (platform::process_name_matches(p.name, kGame))
            return true;
    }
    return false;
}

// One private Xvfb per test program, so input sent by other display tests never reaches these.
const auto* const kDisplay = ::testing::AddGlobalTestEnvironment(new fakes::PrivateDisplayEnvironment("1024x768x24"));

struct XvfbFixture : ::testing::Test {
    fakes::TempDir dir;
    std::filesystem::path path = dir / "raw-input" / "buffer.bin";
    RawInputStateRef state = new_raw_input_state(path);
    pid_t game = -1;

    ~XvfbFixture() override
    {
        state.reset();
        stop_child(game);
    }

    void start_game()
    {
        // A copy of sleep under the game's image name passes the process gate.
        auto image = dir / kGame;
        std::filesystem::copy_file("/bin/sleep", image);
        game = spawn({ image.string(), "120" }, image.c_str());
        ASSERT_GT(game, 0);
    }

    records::RawInputStatus status() { return lock_raw_input_state(*state); }
};

TEST_F(XvfbFixture, RecordsRelativeMotionAndClicksWhileTheGameRuns)
{
    start_game();
    auto started = set_raw_input_enabled(*state, true);
    ASSERT_TRUE(started) << started.error();
    EXPECT_TRUE(started->capture_healthy);
    ASSERT_TRUE(eventually([&] { return status().kovaak_process_present; }));

    ASSERT_EQ(run({ "xdotool", "mousemove_relative", "--", "12", "5" }), 0);
    ASSERT_EQ(run({ "xdotool", "mousemove_relative", "--", "-4", "3" }), 0);
    ASSERT_EQ(run({ "xdotool", "click", "1" }), 0);
    ASSERT_EQ(run({ "xdotool", "mousedown", "3" }), 0);
    ASSERT_EQ(run({ "xdotool", "mouseup", "3" }), 0);
    ASSERT_EQ(run({ "xdotool", "click", "2" }), 0);

    std::vector<RawPoint> points;
    std::int64_t dx = 0, dy = 0;
    ASSERT_TRUE(eventually([&] {
        auto receipt = request_raw_snapshot(*state);
        if (!receipt)
            return false;
        auto read = read_raw_snapshot_file(path);
        if (!read || read->points.size() != receipt->point_count)
            return false;
        points = read->points;
        dx = dy = 0;
        for (const auto& p : points) {
            dx += p.dx;
            dy += p.dy;
        }
        return dx == 8 && dy == 8 && !points.empty() && points.back().buttons == 0 && points.size() >= 8;
    })) << "dx="
        << dx << " dy=" << dy << " points=" << points.size();

    std::vector<std::uint32_t> button_states;
    for (const auto& p : points) {
        if (p.dx == 0 && p.dy == 0)
            button_states.push_back(p.buttons);
    }
    EXPECT_EQ(button_states, (std::vector<std::uint32_t> { 1, 0, 2, 0, 4, 0 }));
    auto s = status();
    EXPECT_TRUE(s.last_wm_input_seen_ms.has_value());
    EXPECT_EQ(s.dropped_points, 0u);
}

TEST_F(XvfbFixture, WithoutTheGameOnlyTheGateCountRises)
{
    if (game_running())
        GTEST_SKIP() << "another test runs a process under the game's name";
    ASSERT_TRUE(set_raw_input_enabled(*state, true));
    ASSERT_TRUE(eventually([&] { return status().last_probe_ok_at_ms.has_value(); }));

    ASSERT_EQ(run({ "xdotool", "mousemove_relative", "--", "7", "7" }), 0);
    ASSERT_EQ(run({ "xdotool", "click", "1" }), 0);
    ASSERT_TRUE(eventually([&] { return status().gate_discarded_events >= 3; }));
    auto receipt = request_raw_snapshot(*state);
    if (game_running())
        GTEST_SKIP() << "a process under the game's name started meanwhile";
    ASSERT_TRUE(receipt) << receipt.error();
    EXPECT_EQ(receipt->point_count, 0u);
    auto s = status();
    EXPECT_FALSE(s.kovaak_process_present);
    EXPECT_FALSE(s.last_wm_input_seen_ms.has_value());
    EXPECT_EQ(s.buffered_points, 0u);
}

TEST(XvfbStartUp, AnUnreachableDisplayFailsTheStartWithItsText)
{
    fakes::TempDir dir;
    auto state = new_raw_input_state(dir / "raw-input" / "buffer.bin");
    std::string display = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
    ::setenv("DISPLAY", ":65000", 1);
    auto started = set_raw_input_enabled(*state, true);
    ::setenv("DISPLAY", display.c_str(), 1);
    ASSERT_FALSE(started);
    EXPECT_TRUE(started.error().starts_with("cannot connect to the X display")) << started.error();
    auto s = lock_raw_input_state(*state);
    EXPECT_FALSE(s.enabled);
    EXPECT_EQ(s.snapshot_failures, 0u) << "only a refused registration is recorded";
}

} // namespace
} // namespace mz::raw_input
