#include "coordinator_fixture.hpp"

#include "capture_coordinator/stored_choice.hpp"

#include "lib/native_log.hpp"
#include "records/clock_anchor.hpp"

#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <sstream>

namespace mz::capture_coordinator::testing {
namespace {

using records::CapturePhase;
using records::CaptureSourceState;

std::string read_file(const std::filesystem::path& p)
{
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(CaptureMonitor, FollowsTheGameThroughASession)
{
    CoordinatorFixture f;
    // The game runs with a hidden window: raw input starts, a session is made, video waits.
    f.game(true, false);
    ASSERT_TRUE(f.enable_and_wait_for(CapturePhase::Degraded));
    EXPECT_EQ(read_file(f.dir / "capture-enabled.json"), R"({"enabled":true})");
    auto degraded = f.status();
    EXPECT_EQ(degraded.phase, CapturePhase::Degraded);
    EXPECT_EQ(degraded.reason, "kovaak_window_unavailable");
    ASSERT_TRUE(degraded.capture_session_id);
    EXPECT_EQ(degraded.capture_session_id->size(), 64u);

    // The window shows: the same session goes on into capturing.
    f.game(true, true);
    f.tick();
    auto capturing = f.status();
    EXPECT_EQ(capturing.phase, CapturePhase::Capturing);
    EXPECT_EQ(capturing.capture_session_id, degraded.capture_session_id);
    EXPECT_EQ(capturing.window_handle, kGameWindow);
    EXPECT_EQ(capturing.raw.state, CaptureSourceState::Capturing);

    // The game ends: finalizing keeps the session for the grace, then both sources stop.
    f.game(false);
    f.tick();
    EXPECT_EQ(f.status().phase, CapturePhase::Finalizing);
    EXPECT_EQ(f.status().capture_session_id, degraded.capture_session_id);
    f.clock.advance_ms(44'000);
    f.tick();
    EXPECT_EQ(f.status().phase, CapturePhase::Finalizing);
    f.clock.advance_ms(1'000);
    f.tick();
    EXPECT_EQ(f.status().phase, CapturePhase::WaitingForKovaak);
    EXPECT_FALSE(f.status().capture_session_id);
    EXPECT_FALSE(raw_input::lock_raw_input_state(*f.raw).enabled);

    auto events = capture_status_for_diagnostics(*f.coordinator);
    EXPECT_EQ(events.front().phase, CapturePhase::Disabled);
    EXPECT_EQ(events.back().phase, CapturePhase::WaitingForKovaak);
}

TEST(CaptureMonitor, TheTopmostShownOrMinimisedWindowOfTheGameIsChosen)
{
    CoordinatorFixture f;
    f.processes.set_running(kGame, true);
    // Topmost first: a never-shown window and a dialog of the game, then its minimised main window.
    f.windows.set_windows({ { 0x100, false, false, 4242, false }, { 0x200, true, true, 4242, false },
        { kGameWindow, false, false, 4242, true }, { 0x300, true, false, 4242, false } });
    ASSERT_TRUE(f.enable_and_wait_for(CapturePhase::Degraded));
    auto minimised = f.status();
    EXPECT_EQ(minimised.reason, "kovaak_window_minimized");
    EXPECT_EQ(minimised.window_handle, kGameWindow);
    EXPECT_EQ(minimised.video.state, CaptureSourceState::Waiting);
    EXPECT_EQ(minimised.raw.state, CaptureSourceState::Capturing);

    f.windows.set_windows({ { kGameWindow, true, false, 4242, false }, { 0x300, true, false, 4242, false } });
    f.tick();
    EXPECT_EQ(f.status().phase, CapturePhase::Capturing);
    EXPECT_EQ(f.status().window_handle, kGameWindow);
    EXPECT_EQ(f.status().capture_session_id, minimised.capture_session_id);
}

TEST(CaptureMonitor, ReleaseEndsTheGraceAtOnce)
{
    CoordinatorFixture f;
    f.game(true);
    ASSERT_TRUE(f.enable_and_wait_for(CapturePhase::Capturing));
    auto session = *f.status().capture_session_id;
    f.game(false);
    f.tick();
    ASSERT_EQ(f.status().phase, CapturePhase::Finalizing);

    auto endpoint = *capture_control_endpoint(*f.coordinator);
    ControlClient client(endpoint.address);
    auto answer = client.ask(R"({"type":"releaseCaptureSession","secret":")" + endpoint.secret + R"(","captureSessionId":")"
        + session + R"("})");
    EXPECT_EQ(answer,
        R"({"ok":true,"status":{"captureSessionId":null,"enabled":true,"kovaakProcessPresent":false,"phase":"waiting_for_kovaak",)"
        R"("raw":{"reason":null,"state":"waiting"},"reason":null,"video":{"reason":null,"state":"waiting"},"windowHandle":null},"type":"releaseCaptureSessionResult"})");
}

TEST(CaptureMonitor, ProbeFailuresAndSwitchingOff)
{
    CoordinatorFixture f;
    f.processes.set_failing(true);
    f.tick(); // disabled: nothing changes
    EXPECT_EQ(f.status().phase, CapturePhase::Disabled);
    ASSERT_TRUE(f.enable_and_wait_for(CapturePhase::Error));
    EXPECT_EQ(f.status().reason, "kovaak_process_probe_failed");
    f.processes.set_failing(false);

    f.game(true);
    f.tick();
    ASSERT_EQ(f.status().phase, CapturePhase::Capturing);
    auto off = set_capture_enabled(*f.coordinator, false);
    ASSERT_TRUE(off);
    EXPECT_EQ(off->phase, CapturePhase::Disabled);
    EXPECT_FALSE(raw_input::lock_raw_input_state(*f.raw).enabled);
    EXPECT_EQ(read_file(f.dir / "capture-enabled.json"), R"({"enabled":false})");
    f.tick();
    EXPECT_EQ(f.status().phase, CapturePhase::Disabled);
}

TEST(CaptureMonitor, PublishingRecordsChangesOnlyAndKeepsSixtyFourEvents)
{
    CoordinatorFixture f;
    auto s = f.status();
    publish_capture_status(*f.coordinator, s);
    EXPECT_EQ(capture_status_for_diagnostics(*f.coordinator).size(), 1u);
    for (std::uint64_t i = 1; i <= 64; ++i) {
        s.window_handle = i;
        publish_capture_status(*f.coordinator, s);
    }
    auto events = capture_status_for_diagnostics(*f.coordinator);
    EXPECT_EQ(events.size(), 64u);
    s.reason = std::string(40000, 'x');
    publish_capture_status(*f.coordinator, s);
    EXPECT_EQ(capture_status_for_diagnostics(*f.coordinator).back().reason->size(), 32768u + 3);
    EXPECT_EQ(f.status().reason->size(), 40000u);
}

// Lines of the native log that contain `part`.
std::vector<std::string> log_lines_with(const std::filesystem::path& log, std::string_view part)
{
    std::vector<std::string> lines;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);)
        if (line.find(part) != std::string::npos)
            lines.push_back(line.substr(line.find(' ') + 1));
    return lines;
}

TEST(CaptureMonitor, FailuresRepeatedEveryTickAreLoggedOnceInThirtySecondsWithACount)
{
    struct Case {
        const char* name;
        std::function<void(CoordinatorFixture&)> fail;
        const char* line;
    };
    const Case cases[] = {
        { "raw input",
            [](CoordinatorFixture& f) {
                f.raw_backend.fail_open(platform::RawInputOpenError { platform::RawInputOpenError::Kind::Setup, "no device" });
            },
            "[capture-coordinator] raw input enable failed" },
        { "raw input registration",
            [](CoordinatorFixture& f) {
                f.raw_backend.fail_open(platform::RawInputOpenError { platform::RawInputOpenError::Kind::Registration, "no XInput" });
            },
            "[capture-coordinator] raw input enable failed" },
        { "raw input registration (pump)",
            [](CoordinatorFixture& f) {
                f.raw_backend.fail_open(platform::RawInputOpenError { platform::RawInputOpenError::Kind::Registration, "no XInput" });
            },
            "[raw-input] raw input registration failed: no XInput" },
        { "window capture",
            [](CoordinatorFixture& f) {
                f.capture_platform.start_error = platform::capture::CaptureError { 0x80004005, "no frames" };
            },
            "[capture-coordinator] window capture start failed" },
    };
    for (const auto& c : cases) {
        reset_native_log_for_test();
        CoordinatorFixture f;
        init_native_log(f.dir / "logs");
        c.fail(f);
        f.game(true);
        ASSERT_TRUE(set_capture_enabled(*f.coordinator, true)) << c.name;
        // The monitor thread's first tick, then three more within the same 30 s.
        for (int i = 0; i < 2000 && log_lines_with(f.dir / "logs" / "native.log", c.line).empty(); ++i)
            std::this_thread::sleep_for(5ms);
        for (int i = 0; i < 3; ++i) {
            f.clock.advance_ms(500);
            f.tick();
        }
        f.clock.advance_ms(30'000);
        f.tick();
        auto lines = log_lines_with(f.dir / "logs" / "native.log", c.line);
        ASSERT_EQ(lines.size(), 2u) << c.name;
        EXPECT_FALSE(lines[0].ends_with("since the last report)")) << lines[0];
        EXPECT_TRUE(lines[1].ends_with(" (3 more since the last report)")) << lines[1];
    }
    reset_native_log_for_test();
}

// The game running and the native log written into the fixture's folder.
struct CapturingWithLog : CoordinatorFixture {
    CapturingWithLog()
    {
        reset_native_log_for_test();
        init_native_log(dir / "logs");
        game(true);
    }
    ~CapturingWithLog() { reset_native_log_for_test(); }
};

TEST(CaptureMonitor, ResizeFollowingIsShownAndAnUnsupportedResizeRebuildsOnceThePacketsStop)
{
    CapturingWithLog f;
    ASSERT_TRUE(f.enable_and_wait_for(CapturePhase::Capturing));
    auto telemetry = [&](const std::function<void(window_capture::CaptureTelemetry&)>& change) {
        auto locked = f.capture->lock();
        ASSERT_TRUE(locked);
        (void)(*locked)->telemetry->with_locked(change);
    };

    telemetry([](auto& t) { t.resize_following = true; });
    f.tick();
    EXPECT_EQ(f.status().video.state, CaptureSourceState::Capturing);
    EXPECT_EQ(f.status().video.reason, "capture_resized_following");
    telemetry([](auto& t) { t.resize_following = false; });
    f.tick();
    EXPECT_EQ(f.status().video.reason, std::nullopt);

    // Unsupported: degraded at once, rebuilt only when no packet came for 30 s, then not again within 10 s.
    auto sessions = f.capture_platform.session_devices().size();
    f.clock.advance_ms(60'000);
    auto now_100ns = std::int64_t(records::capture_clock_anchor(f.clock).monotonic_elapsed_ns / 100);
    telemetry([&](auto& t) {
        t.last_encoder_failure = records::EncoderFailureKind::CaptureResizedUnsupported;
        t.last_packet_pts_100ns = now_100ns;
    });
    f.tick();
    EXPECT_EQ(f.status().video.state, CaptureSourceState::Degraded);
    EXPECT_EQ(f.status().video.reason, "capture_resized_unsupported");
    EXPECT_EQ(f.capture_platform.session_devices().size(), sessions) << "rebuilt while packets still came";

    f.clock.advance_ms(31'000);
    f.tick();
    EXPECT_EQ(f.capture_platform.session_devices().size(), sessions + 1);
    EXPECT_EQ(log_lines_with(f.dir / "logs" / "native.log", "resize rebuild: restarting window capture").size(), 1u);
    EXPECT_EQ(f.status().video.state, CaptureSourceState::Capturing);
    telemetry([](auto& t) {
        t.last_encoder_failure = records::EncoderFailureKind::CaptureResizedUnsupported;
        t.last_packet_pts_100ns = 0;
    });
    f.tick();
    EXPECT_EQ(f.capture_platform.session_devices().size(), sessions + 1) << "rebuilt again within 10 s";
}

TEST(CaptureMonitor, AnExportStartingJustBeforeAResizeRebuildDefersItAndTheNextTickRebuilds)
{
    CapturingWithLog f;
    ASSERT_TRUE(f.enable_and_wait_for(CapturePhase::Capturing));
    std::shared_ptr<Guarded<std::uint64_t>> exports;
    {
        auto locked = f.capture->lock();
        ASSERT_TRUE(locked);
        exports = (*locked)->export_in_flight;
        (void)(*locked)->telemetry->with_locked([](window_capture::CaptureTelemetry& t) {
            t.last_encoder_failure = records::EncoderFailureKind::CaptureResizedUnsupported;
            t.last_packet_pts_100ns = 0;
        });
    }
    auto set_exports = [&](std::uint64_t n) { (void)exports->with_locked([&](std::uint64_t& count) { count = n; }); };
    auto log = [&](const char* text) { return log_lines_with(f.dir / "logs" / "native.log", text).size(); };
    const char* deferred = "[capture-coordinator] resize rebuild deferred at execution: replay_export_in_flight";
    const char* rebuilt = "[capture-coordinator] resize rebuild: restarting window capture";
    auto sessions = f.capture_platform.session_devices().size();

    // An export already running when the tick looks waits quietly.
    set_exports(1);
    f.tick();
    EXPECT_EQ(f.status().video.reason, "capture_resized_unsupported");
    EXPECT_EQ(log(deferred), 0u);

    // One that starts after that look, before the rebuild (while the tick reads the capture clock).
    set_exports(0);
    f.clock.on_next_utc_read([&] { set_exports(1); });
    f.tick();
    EXPECT_EQ(log(deferred), 1u);
    EXPECT_EQ(log(rebuilt), 0u);
    EXPECT_EQ(f.capture_platform.session_devices().size(), sessions) << "rebuilt under a running export";
    EXPECT_EQ(f.status().video.state, CaptureSourceState::Degraded);

    // The deferral spends no rebuild spacing: the export over, the next tick rebuilds.
    set_exports(0);
    f.tick();
    EXPECT_EQ(log(rebuilt), 1u);
    EXPECT_EQ(f.capture_platform.session_devices().size(), sessions + 1);
    EXPECT_EQ(f.status().video.state, CaptureSourceState::Capturing);
}

TEST(CaptureMonitor, RawInputUnhealthyForSixSecondsIsRestarted)
{
    CapturingWithLog f;
    ASSERT_TRUE(f.enable_and_wait_for(CapturePhase::Capturing));
    // A failed snapshot write leaves raw input unhealthy.
    f.ops.fail_at(fakes::FileStep::Open, f.ops.count(fakes::FileStep::Open) + 1, EIO);
    ASSERT_FALSE(raw_input::request_raw_snapshot(*f.raw));
    auto opens = f.raw_backend.opens();
    f.tick();
    f.clock.advance_ms(5'000);
    f.tick();
    EXPECT_EQ(f.raw_backend.opens(), opens) << "restarted before six seconds";
    f.clock.advance_ms(1'000);
    f.tick();
    EXPECT_EQ(f.raw_backend.opens(), opens + 1);
    auto lines = log_lines_with(f.dir / "logs" / "native.log", "[capture-recovery] raw health restart: code=Some(");
    EXPECT_EQ(lines.size(), 1u);
    auto events = capture_status_for_diagnostics(*f.coordinator);
    EXPECT_EQ(events.back().reason, "raw_health_restart");
}

// Window-capture sessions the fake opened that are still open: at most one may be, and only while capturing.
std::size_t open_capture_sessions(const CoordinatorFixture& f)
{
    std::size_t open = 0;
    for (const auto& session : f.capture_platform.opened_sessions())
        open += session->closed() ? 0 : 1;
    return open;
}

TEST(CaptureMonitor, EveryWayOutOfASessionStopsItsCaptureSoTheNextStartSucceeds)
{
    struct Step {
        bool probe_fails;
        bool game_running;
        CapturePhase phase;
        bool window_visible = true;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps; // from capturing
    };
    const Case cases[] = {
        { "probe fails while capturing, game gone after",
            { { true, true, CapturePhase::Error }, { false, false, CapturePhase::WaitingForKovaak },
                { false, true, CapturePhase::Capturing } } },
        { "probe fails while finalizing",
            { { false, false, CapturePhase::Finalizing }, { true, false, CapturePhase::Error },
                { false, false, CapturePhase::WaitingForKovaak }, { false, true, CapturePhase::Capturing } } },
        { "probe fails once while the game runs on", { { true, true, CapturePhase::Error }, { false, true, CapturePhase::Capturing } } },
        { "probe fails while the window is missing",
            { { true, true, CapturePhase::Error }, { false, true, CapturePhase::Degraded, false },
                { true, true, CapturePhase::Error }, { false, true, CapturePhase::Capturing } } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CapturingWithLog f;
        ASSERT_TRUE(f.enable_and_wait_for(CapturePhase::Capturing));
        ASSERT_EQ(open_capture_sessions(f), 1u);
        auto first_session = f.status().capture_session_id;
        for (const auto& step : c.steps) {
            f.processes.set_failing(step.probe_fails);
            f.game(step.game_running, step.window_visible);
            f.clock.advance_ms(500);
            f.tick();
            ASSERT_EQ(f.status().phase, step.phase);
            bool video = step.phase == CapturePhase::Capturing || step.phase == CapturePhase::Finalizing;
            bool raw = video || step.phase == CapturePhase::Degraded;
            EXPECT_EQ(open_capture_sessions(f), video ? 1u : 0u) << records::log_name(step.phase);
            EXPECT_EQ(raw_input::lock_raw_input_state(*f.raw).enabled, raw) << records::log_name(step.phase);
        }
        // Started again: a new session, every earlier capture stopped before it, no start refused.
        EXPECT_EQ(f.status().video.state, CaptureSourceState::Capturing);
        EXPECT_NE(f.status().capture_session_id, first_session);
        auto sessions = f.capture_platform.opened_sessions();
        ASSERT_EQ(sessions.size(), 2u);
        EXPECT_TRUE(sessions[0]->closed());
        EXPECT_TRUE(sessions[1]->started() && !sessions[1]->closed());
        EXPECT_TRUE(log_lines_with(f.dir / "logs" / "native.log", "already enabled").empty());
        EXPECT_TRUE(log_lines_with(f.dir / "logs" / "native.log", "still running from an earlier session").empty());
    }
}

TEST(CaptureMonitor, AStartFindingACaptureStillRunningReplacesIt)
{
    CapturingWithLog f;
    f.game(false);
    ASSERT_TRUE(f.enable_and_wait_for(CapturePhase::WaitingForKovaak));
    {
        // A capture that no session stopped (a path that forgot it, a start outside the monitor).
        auto locked = f.capture->lock();
        ASSERT_TRUE(locked);
        ASSERT_TRUE(window_capture::start_window_capture(**locked, 0x999));
    }
    f.game(true);
    f.tick();
    EXPECT_EQ(f.status().phase, CapturePhase::Capturing);
    EXPECT_EQ(f.status().video.state, CaptureSourceState::Capturing);
    auto sessions = f.capture_platform.opened_sessions();
    ASSERT_EQ(sessions.size(), 2u);
    EXPECT_TRUE(sessions[0]->closed());
    EXPECT_FALSE(sessions[1]->closed());
    EXPECT_EQ(log_lines_with(f.dir / "logs" / "native.log", "still running from an earlier session; restarting it").size(), 1u);
    EXPECT_TRUE(log_lines_with(f.dir / "logs" / "native.log", "already enabled").empty());
}

TEST(StoredChoice, ReadingRules)
{
    struct Case {
        const char* text;
        std::optional<bool> value;
    };
    Case cases[] = {
        { R"({"enabled":true})", true },
        { " \r\n{ \"other\": [1, {\"a\": 2}], \"enabled\" : false }\t", false },
        { "[true]", true },
        { "", std::nullopt },
        { "   ", std::nullopt },
        { R"({"enabled":"true"})", std::nullopt },
        { R"({"enabled":true,"enabled":false})", std::nullopt },
        { R"({})", std::nullopt },
        { R"({"enabled":true} x)", std::nullopt },
    };
    for (const auto& c : cases) {
        auto read = read_stored_capture_enabled(c.text);
        EXPECT_EQ(read ? std::optional(*read) : std::nullopt, c.value) << c.text;
    }
}

TEST(CaptureEnabled, RestoredAtTheNextStart)
{
    fakes::TempDir keep;
    {
        CoordinatorFixture f;
        std::ofstream(f.dir / "capture-enabled.json") << R"({"enabled":true,"extra":1})";
        restore_capture_enabled(f.coordinator);
        EXPECT_TRUE(f.status().enabled);
        EXPECT_EQ(read_file(f.dir / "capture-enabled.json"), R"({"enabled":true})");
    }
    {
        CoordinatorFixture f;
        std::ofstream(f.dir / "capture-enabled.json") << R"({"enabled":"yes"})";
        restore_capture_enabled(f.coordinator);
        EXPECT_FALSE(f.status().enabled);
    }
}

// The UI's start-up switch-on yields to the user's stored "off" and to nothing else.
TEST(CaptureEnabled, AutomaticSwitchOnKeepsTheUsersOptOut)
{
    const struct {
        std::optional<std::string> stored; // nullopt: no file
        bool switched_on;
        std::string after;
    } cases[] = {
        { std::nullopt, true, R"({"enabled":true})" },
        { R"({"enabled":true})", true, R"({"enabled":true})" },
        { R"({"enabled":false})", false, R"({"enabled":false})" },
        { R"( [false] )", false, R"( [false] )" },
        { R"({"enabled":"no"})", true, R"({"enabled":true})" },
    };
    for (const auto& c : cases) {
        CoordinatorFixture f;
        if (c.stored)
            std::ofstream(f.dir / "capture-enabled.json") << *c.stored;
        auto status = enable_capture_unless_turned_off(*f.coordinator);
        ASSERT_TRUE(status) << c.stored.value_or("<none>");
        EXPECT_EQ(status->enabled, c.switched_on) << c.stored.value_or("<none>");
        EXPECT_EQ(f.status().enabled, c.switched_on) << c.stored.value_or("<none>");
        EXPECT_EQ(read_file(f.dir / "capture-enabled.json"), c.after) << c.stored.value_or("<none>");
    }

    // The user's own switch-on lifts the opt-out; turning off again brings it back.
    CoordinatorFixture f;
    std::ofstream(f.dir / "capture-enabled.json") << R"({"enabled":false})";
    ASSERT_TRUE(set_capture_enabled(*f.coordinator, true));
    EXPECT_EQ(read_file(f.dir / "capture-enabled.json"), R"({"enabled":true})");
    ASSERT_TRUE(set_capture_enabled(*f.coordinator, false));
    EXPECT_FALSE(enable_capture_unless_turned_off(*f.coordinator)->enabled);
    EXPECT_EQ(read_file(f.dir / "capture-enabled.json"), R"({"enabled":false})");
}

} // namespace
} // namespace mz::capture_coordinator::testing
