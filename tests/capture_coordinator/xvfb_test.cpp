// The coordinator on a private X server with the stand-in game: the real /proc and X11 window probes,
// the production window capture (X11 capture, real encoder) and raw input (XInput2), the monitor on its
// own thread at its real period, and the control protocol spoken by the Python test client.
#include "capture_coordinator/capture_coordinator.hpp"

#include "lib/text.hpp"
#include "platform/processes/processes.hpp"
#include "fakes/private_xvfb.hpp"
#include "fakes/temp_dir.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace mz::capture_coordinator {
namespace {

using namespace std::chrono_literals;
using records::CaptureCoordinatorStatus;
using records::CapturePhase;
using records::CaptureSourceState;

// Spawns argv (searched on PATH) with standard output on a pipe and standard error to /dev/null, adding
// `extra_env` to the environment; returns the pid and the first line written, or the whole output when
// `whole` is set.
std::pair<pid_t, std::string> spawn_reading(const std::vector<std::string>& argv, bool whole = false, const std::string& extra_env = {})
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return { -1, {} };
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> env;
    for (char** e = environ; *e; ++e)
        env.push_back(*e);
    if (!extra_env.empty())
        env.push_back(const_cast<char*>(extra_env.c_str()));
    env.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env.data()) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    std::string out;
    char c;
    while (pid > 0 && ::read(fds[0], &c, 1) == 1 && (whole || c != '\n'))
        out += c;
    ::close(fds[0]);
    return { pid, out };
}

int reap(pid_t pid)
{
    int status = 0;
    if (pid <= 0 || ::waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// One private Xvfb for this program, so the window probe sees only this program's game.
const auto* const kDisplay = ::testing::AddGlobalTestEnvironment(new fakes::PrivateDisplayEnvironment("1024x768x24"));

bool is_game_name(const std::string& name)
{
    return platform::process_name_matches(name, "FPSAimTrainer-Win64-Shipping.exe")
        || platform::process_name_matches(name, "FPSAimTrainer.exe");
}

// The real /proc lister without the stand-in games of other test programs running at the same time.
class OwnGamesOnly final : public platform::ProcessLister {
public:
    std::expected<std::vector<platform::ProcessEntry>, platform::SysError> list() override
    {
        auto all = platform::system_process_lister().list();
        if (all) {
            std::lock_guard lock(m_mutex);
            std::erase_if(*all, [&](const platform::ProcessEntry& p) { return is_game_name(p.name) && !m_mine.contains(p.pid); });
        }
        return all;
    }
    void adopt(pid_t pid)
    {
        std::lock_guard lock(m_mutex);
        m_mine.insert(pid);
    }

private:
    std::mutex m_mutex;
    std::set<std::int64_t> m_mine;
};

// A stand-in game on the private display.
struct Game {
    pid_t pid = -1;
    std::uint64_t window = 0;

    Game(OwnGamesOnly& processes, std::vector<std::string> flags)
    {
        std::vector<std::string> argv = { MZ_STANDIN_GAME_PATH, "--width", "320", "--height", "240", "--fps", "30" };
        argv.insert(argv.end(), flags.begin(), flags.end());
        auto [child, line] = spawn_reading(argv);
        pid = child;
        if (pid > 0)
            processes.adopt(pid);
        if (line.starts_with("window=0x"))
            window = std::stoull(line.substr(9), nullptr, 16);
    }
    ~Game() { kill(); }
    void kill()
    {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            reap(pid);
            pid = -1;
        }
    }
};

std::string read_file(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

struct CoordinatorUnderXvfb : ::testing::Test {
    fakes::TempDir dir;
    OwnGamesOnly processes;
    raw_input::RawInputStateRef raw;
    window_capture::SharedWindowCaptureState capture;
    SharedCoordinator coordinator;

    void SetUp() override
    {
        auto raw_env = raw_input::system_raw_input_environment();
        raw_env.processes = &processes;
        raw = raw_input::new_raw_input_state(dir / "raw-input" / "buffer.bin", raw_env);
        auto state = window_capture::new_window_capture_state(32);
        ASSERT_TRUE(state) << state.error();
        capture = window_capture::make_shared_window_capture_state(std::move(*state));
        launch();
    }

    // A coordinator as setup makes it: the real probes, default periods, the stored choice restored.
    void launch()
    {
        CoordinatorEnvironment env;
        env.processes = &processes;
        coordinator = create_capture_coordinator(dir.path(), raw, capture, env);
        restore_capture_enabled(coordinator);
    }

    // The shell's stop sequence.
    void stop()
    {
        if (!coordinator)
            return;
        shutdown_capture_coordinator(*coordinator);
        (void)raw_input::set_raw_input_enabled(*raw, false);
        if (auto locked = capture->lock())
            window_capture::stop_window_capture(**locked);
        coordinator.reset();
    }

    void TearDown() override { stop(); }

    CaptureCoordinatorStatus status() { return capture_coordinator_status(*coordinator); }

    // Polls the status until `wanted` holds or the (generous) deadline passes; returns the last status.
    CaptureCoordinatorStatus wait_for(const std::function<bool(const CaptureCoordinatorStatus&)>& wanted,
        std::chrono::seconds limit = 20s)
    {
        auto end = std::chrono::steady_clock::now() + limit;
        auto s = status();
        while (!wanted(s) && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(10ms);
            s = status();
        }
        return s;
    }
    CaptureCoordinatorStatus wait_for_phase(CapturePhase phase)
    {
        return wait_for([phase](const CaptureCoordinatorStatus& s) { return s.phase == phase; });
    }

    // The Python test client: its exit status and answer line.
    std::pair<int, std::string> control_client(const std::vector<std::string>& args)
    {
        auto endpoint = capture_control_endpoint(*coordinator);
        if (!endpoint)
            return { -1, endpoint.error() };
        const char* source = std::getenv("MZ_SOURCE_DIR");
        // The system interpreter starts in milliseconds; a version-manager shim can take seconds.
        std::string python = std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
        std::vector<std::string> argv = { python, std::string(source ? source : ".") + "/tests/standins/control_client.py",
            endpoint->address, "-" };
        argv.insert(argv.end(), args.begin(), args.end());
        // The secret travels in the environment, as the runtime gets it, not on the command line.
        auto [pid, out] = spawn_reading(argv, true, "MIRELO_ZANDIT_NATIVE_CAPTURE_CONTROL_SECRET=" + endpoint->secret);
        if (!out.empty() && out.back() == '\n')
            out.pop_back();
        return { reap(pid), out };
    }
};

TEST_F(CoordinatorUnderXvfb, FollowsTheGameFromStartToReleaseAndRestoresTheChoice)
{
    Game game(processes, {});
    ASSERT_NE(game.window, 0u) << "the stand-in game did not show a window";

    auto asked = std::chrono::steady_clock::now();
    auto on = set_capture_enabled(*coordinator, true);
    ASSERT_TRUE(on) << on.error();
    EXPECT_EQ(read_file(dir / "capture-enabled.json"), R"({"enabled":true})");

    auto capturing = wait_for_phase(CapturePhase::Capturing);
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
    RecordProperty("enable_to_capturing_ms", std::to_string(took.count()));
    std::printf("enable to capturing: %lld ms\n", static_cast<long long>(took.count()));
    ASSERT_EQ(capturing.phase, CapturePhase::Capturing) << "reason: " << capturing.reason.value_or("none");
    ASSERT_TRUE(capturing.capture_session_id);
    const std::string session = *capturing.capture_session_id;
    EXPECT_EQ(session.size(), 64u);
    EXPECT_TRUE(is_hex_token(session)) << session;
    EXPECT_EQ(capturing.window_handle, game.window);
    EXPECT_TRUE(capturing.kovaak_process_present);
    EXPECT_EQ(capturing.raw.state, CaptureSourceState::Capturing);
    EXPECT_EQ(capturing.video.state, CaptureSourceState::Capturing);
    // The production capture really runs on that window: encoded packets arrive.
    auto packets = [&] {
        auto locked = capture->lock();
        return locked && window_capture::window_capture_status_snapshot(**locked).last_packet_pts_100ns.has_value();
    };
    for (auto end = std::chrono::steady_clock::now() + 20s; !packets() && std::chrono::steady_clock::now() < end;)
        std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(packets()) << "no encoded packet from the game's window";

    // The protocol reports the same session and window.
    auto [status_exit, status_line] = control_client({ "status" });
    EXPECT_EQ(status_exit, 0) << status_line;
    EXPECT_NE(status_line.find(R"("captureSessionId":")" + session + "\""), std::string::npos) << status_line;
    EXPECT_NE(status_line.find(R"("windowHandle":)" + std::to_string(game.window) + "}"), std::string::npos) << status_line;

    // Raw input runs for the session: a snapshot is written on request.
    auto [flush_exit, flush_line] = control_client({ "flush", session });
    EXPECT_EQ(flush_exit, 0) << flush_line;
    EXPECT_TRUE(flush_line.starts_with(R"({"captureSessionId":")" + session + R"(","ok":true,"snapshot":{)")) << flush_line;
    EXPECT_TRUE(std::filesystem::exists(dir / "raw-input" / "buffer.bin"));

    // The game dies: the session goes on, finalizing.
    game.kill();
    auto finalizing = wait_for_phase(CapturePhase::Finalizing);
    ASSERT_EQ(finalizing.phase, CapturePhase::Finalizing);
    EXPECT_EQ(finalizing.capture_session_id, session);
    EXPECT_FALSE(finalizing.kovaak_process_present);
    EXPECT_EQ(finalizing.raw.state, CaptureSourceState::Finalizing);

    // The runtime releases it early: both sources stop and the coordinator waits for the game.
    auto [release_exit, release_line] = control_client({ "release", session });
    EXPECT_EQ(release_exit, 0) << release_line;
    EXPECT_EQ(release_line,
        R"({"ok":true,"status":{"captureSessionId":null,"enabled":true,"kovaakProcessPresent":false,"phase":"waiting_for_kovaak",)"
        R"("raw":{"reason":null,"state":"waiting"},"reason":null,"video":{"reason":null,"state":"waiting"},"windowHandle":null},)"
        R"("type":"releaseCaptureSessionResult"})");
    EXPECT_EQ(status().phase, CapturePhase::WaitingForKovaak);
    if (auto locked = capture->lock()) {
        EXPECT_FALSE(window_capture::window_capture_status_snapshot(**locked).enabled);
    }
    EXPECT_FALSE(raw_input::lock_raw_input_state(*raw).enabled);

    // Next launch: the stored choice switches capture on again and a new game gets a new session.
    stop();
    EXPECT_EQ(read_file(dir / "capture-enabled.json"), R"({"enabled":true})");
    Game next(processes, {});
    ASSERT_NE(next.window, 0u);
    launch();
    EXPECT_TRUE(status().enabled);
    auto resumed = wait_for_phase(CapturePhase::Capturing);
    ASSERT_EQ(resumed.phase, CapturePhase::Capturing) << "reason: " << resumed.reason.value_or("none");
    EXPECT_EQ(resumed.window_handle, next.window);
    EXPECT_NE(resumed.capture_session_id, session);
    EXPECT_EQ(read_file(dir / "capture-enabled.json"), R"({"enabled":true})");
}

TEST_F(CoordinatorUnderXvfb, AHiddenGameWindowDegradesWithRawInputRunning)
{
    Game game(processes, { "--hidden" });
    ASSERT_NE(game.window, 0u);
    ASSERT_TRUE(set_capture_enabled(*coordinator, true));

    auto degraded = wait_for_phase(CapturePhase::Degraded);
    ASSERT_EQ(degraded.phase, CapturePhase::Degraded);
    EXPECT_EQ(degraded.reason, "kovaak_window_unavailable");
    EXPECT_EQ(degraded.video.state, CaptureSourceState::Waiting);
    EXPECT_EQ(degraded.video.reason, "kovaak_window_unavailable");
    EXPECT_EQ(degraded.raw.state, CaptureSourceState::Capturing);
    EXPECT_FALSE(degraded.window_handle);
    ASSERT_TRUE(degraded.capture_session_id);
    EXPECT_TRUE(is_hex_token(*degraded.capture_session_id));
    EXPECT_TRUE(raw_input::lock_raw_input_state(*raw).enabled);

    // Switching off stops raw input and is stored.
    auto off = set_capture_enabled(*coordinator, false);
    ASSERT_TRUE(off) << off.error();
    EXPECT_EQ(off->phase, CapturePhase::Disabled);
    EXPECT_FALSE(raw_input::lock_raw_input_state(*raw).enabled);
    EXPECT_EQ(read_file(dir / "capture-enabled.json"), R"({"enabled":false})");
}

// What a window manager does when the user minimises or restores a window: WM_STATE, then the mapping.
void set_minimized(std::uint64_t window, bool minimized)
{
    char id[32];
    std::snprintf(id, sizeof id, "0x%llx", static_cast<unsigned long long>(window));
    reap(spawn_reading({ "xprop", "-id", id, "-f", "WM_STATE", "32c", "-set", "WM_STATE", minimized ? "3" : "1" }).first);
    reap(spawn_reading({ "xdotool", minimized ? "windowunmap" : "windowmap", "--sync", id }).first);
}

TEST_F(CoordinatorUnderXvfb, AMinimisedGameWindowIsChosenAndCapturedOnceRestored)
{
    Game game(processes, {});
    ASSERT_NE(game.window, 0u);
    set_minimized(game.window, true);
    ASSERT_TRUE(set_capture_enabled(*coordinator, true));

    // Started minimised: the game's window is chosen, raw input runs, video waits for the restore.
    auto degraded = wait_for_phase(CapturePhase::Degraded);
    ASSERT_EQ(degraded.phase, CapturePhase::Degraded);
    EXPECT_EQ(degraded.reason, "kovaak_window_minimized");
    EXPECT_EQ(degraded.window_handle, game.window);
    EXPECT_EQ(degraded.video.state, CaptureSourceState::Waiting);
    EXPECT_EQ(degraded.video.reason, "kovaak_window_minimized");
    EXPECT_EQ(degraded.raw.state, CaptureSourceState::Capturing);
    ASSERT_TRUE(degraded.capture_session_id);

    set_minimized(game.window, false);
    auto capturing = wait_for_phase(CapturePhase::Capturing);
    ASSERT_EQ(capturing.phase, CapturePhase::Capturing) << "reason: " << capturing.reason.value_or("none");
    EXPECT_EQ(capturing.window_handle, game.window);
    EXPECT_EQ(capturing.capture_session_id, degraded.capture_session_id);
    auto last_packet = [&] {
        auto locked = capture->lock();
        return locked ? window_capture::window_capture_status_snapshot(**locked).last_packet_pts_100ns : std::nullopt;
    };
    for (auto end = std::chrono::steady_clock::now() + 20s; !last_packet() && std::chrono::steady_clock::now() < end;)
        std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(last_packet()) << "no encoded packet after the restore";

    // Minimised while capturing, then restored: the same capture goes on, nothing is rebuilt.
    auto events_before = capture_status_for_diagnostics(*coordinator).size();
    set_minimized(game.window, true);
    std::this_thread::sleep_for(2s); // four monitor ticks
    auto while_minimized = status();
    EXPECT_EQ(while_minimized.window_handle, game.window);
    EXPECT_EQ(while_minimized.capture_session_id, degraded.capture_session_id);
    set_minimized(game.window, false);
    auto before_restore = last_packet();
    for (auto end = std::chrono::steady_clock::now() + 20s; last_packet() == before_restore && std::chrono::steady_clock::now() < end;)
        std::this_thread::sleep_for(10ms);
    EXPECT_NE(last_packet(), before_restore) << "no new packet after the second restore";
    auto after = wait_for_phase(CapturePhase::Capturing);
    EXPECT_EQ(after.phase, CapturePhase::Capturing) << "reason: " << after.reason.value_or("none");
    EXPECT_EQ(after.capture_session_id, degraded.capture_session_id);
    EXPECT_LE(capture_status_for_diagnostics(*coordinator).size(), events_before + 2) << "the status changed back and forth";
}

} // namespace
} // namespace mz::capture_coordinator
