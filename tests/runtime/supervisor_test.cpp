/*
 * Drives RuntimeSupervisor with a fake launcher, clock and random source, so restarts, budgets and
 * shutdown are checked without real processes. Children are queued on the launcher in launch
 * order, sidecar first, then runtime, each scripted with its readiness output or exit. Most tests
 * call restart_runtime and runtime_monitor_pass directly on the test thread. Others start the
 * supervisor's threads or run a start on a separate thread to shut down in the middle. Tests read
 * and poison the supervisor's locked fields to check how failures are reported.
 */
#include "runtime/spawn_pair.hpp"
#include "runtime/supervisor.hpp"

#include "fakes/child_process_fake.hpp"
#include "fakes/fake_clock.hpp"
#include "fakes/fake_random.hpp"
#include "fakes/temp_dir.hpp"
#include "log_capture.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace mz;
using namespace mz::runtime;
using fakes::FakeChildControl;

namespace {

using test_support::read_file;

class SupervisorTest : public ::testing::Test {
protected:
    // Millisecond pauses and stop polls keep the restart and stop paths quick.
    RuntimeEnvironment environment()
    {
        RuntimeTimings timings;
        timings.readiness_timeout = std::chrono::milliseconds(2000);
        timings.restart_pause = std::chrono::milliseconds(1);
        timings.stop_grace = std::chrono::milliseconds(50);
        timings.stop_poll = std::chrono::milliseconds(1);
        // Pointers to the fixture's fakes, which outlive every supervisor created within a test.
        return RuntimeEnvironment { &m_launcher, &m_clock, &m_random, timings };
    }

    std::unique_ptr<RuntimeSupervisor> supervisor(std::optional<CaptureControlEndpoint> endpoint = std::nullopt)
    {
        RuntimeLaunchConfig config { "/res/runtime", "/res/runtime/rt/rt", {}, "/res/runtime/coach-sidecar", {},
            std::filesystem::path("/res/runtime") };
        return std::make_unique<RuntimeSupervisor>(config, m_dir / "data", std::move(endpoint), environment());
    }

    struct Pair {
        std::shared_ptr<FakeChildControl> sidecar;
        std::shared_ptr<FakeChildControl> runtime;
    };
    // The next start finds two programs that report readiness at once.
    Pair script_ready_pair(int sidecar_port = 4100, int runtime_port = 4200)
    {
        // Pushed in launch order: the sidecar is started first, then the runtime.
        Pair pair { m_launcher.push_child(), m_launcher.push_child() };
        // The sidecar announces on stderr and the runtime on stdout, matching the stream modes
        // checked below.
        pair.sidecar->script_stderr("coach sidecar listening on http://127.0.0.1:" + std::to_string(sidecar_port) + "\n");
        pair.runtime->script_stdout("{\"type\":\"ready\",\"port\":" + std::to_string(runtime_port) + "}\n");
        return pair;
    }

    std::vector<std::string> logged() const { return m_log.messages(); }

    std::uint8_t attempts(RuntimeSupervisor& s)
    {
        return s.attempts.with_locked([](auto& n) { return n; }).value();
    }

    test_support::LogCapture m_log;
    fakes::TempDir m_dir;
    fakes::FakeProcessLauncher m_launcher;
    fakes::FakeClock m_clock;
    fakes::FakeRandom m_random;
};

// The RuntimeState is built from an empty shared_ptr and a raw pointer, so it does not own the
// supervisor and s must outlive it. Failures come back as the error codes tested below.
std::string connection_text(RuntimeSupervisor& s)
{
    // The public calls take the shared handle; wrap without owning.
    RuntimeState state(std::shared_ptr<RuntimeSupervisor> {}, &s);
    auto c = desktop_runtime_connection(state);
    return c ? desktop_runtime_connection_json(*c) : c.error();
}

} // namespace

TEST_F(SupervisorTest, AStartGivesTheConnectionAndWritesTheConfigFileOwnerOnly)
{
    auto s = supervisor();
    auto pair = script_ready_pair(4100, 4200);
    // Returns once the pair is up or the attempts are spent; no thread is involved.
    restart_runtime(*s, "runtime startup");

    // Fixed because the random source is the fake.
    const std::string token = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
    EXPECT_EQ(connection_text(*s),
        R"({"baseUrl":"http://127.0.0.1:4200","token":")" + token + R"(","sidecarUrl":"http://127.0.0.1:4100"})");
    auto config = m_dir / "data" / "desktop-runtime.json";
    // Two-space indented JSON with no trailing newline.
    EXPECT_EQ(read_file(config), "{\n  \"python_base_url\": \"http://127.0.0.1:4200\",\n  \"python_token\": \"" + token + "\"\n}");
    struct stat st {};
    ASSERT_EQ(::stat(config.c_str(), &st), 0);
    // Readable and writable by the owner only, since the file holds the token.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The first start counts as one attempt.
    EXPECT_EQ(attempts(*s), 1);
}

TEST_F(SupervisorTest, ChildrenGetTheirOwnEnvironmentAndStreams)
{
    auto s = supervisor(CaptureControlEndpoint { "127.0.0.1:5000", std::string(64, 'c') });
    script_ready_pair(4100, 4200);
    restart_runtime(*s, "runtime startup");
    auto requests = m_launcher.requests();
    ASSERT_EQ(requests.size(), 2u);
    const auto& sidecar = requests[0];
    const auto& runtime = requests[1];
    RuntimeState state(std::shared_ptr<RuntimeSupervisor> {}, s.get());
    const std::string token = desktop_runtime_connection(state).value().token;
    const std::string data = (m_dir / "data").string();
    // The sidecar gets port 0 and reports its real port on stderr. That reported URL is then
    // passed to the runtime, so the runtime can only be launched after the sidecar is ready.
    EnvironmentEntries sidecar_env { { "MIRELO_ZANDIT_DESKTOP_TOKEN", token }, { "COACH_SIDECAR_HOST", "127.0.0.1" },
        { "COACH_SIDECAR_PORT", "0" }, { "DATA_ROOT", data },
        { "MIRELO_ZANDIT_DESKTOP_RUNTIME_CONFIG", data + "/desktop-runtime.json" }, { "MIRELO_ZANDIT_WATCH_PARENT_STDIN", "1" },
        { "MIRELO_ZANDIT_RESOURCE_ROOT", "/res/runtime" } };
    EnvironmentEntries runtime_env { { "MIRELO_ZANDIT_DESKTOP_TOKEN", token }, { "MIRELO_ZANDIT_WATCH_PARENT_STDIN", "1" },
        { "DATA_ROOT", data }, { "VIDEO_TMP_DIR", data }, { "COACH_SIDECAR_URL", "http://127.0.0.1:4100" },
        { "CORS_ORIGINS", "http://localhost:3000,http://localhost:3001,mirelo-zandit://localhost" },
        { "MIRELO_ZANDIT_NATIVE_CAPTURE_CONTROL_ADDR", "127.0.0.1:5000" },
        { "MIRELO_ZANDIT_NATIVE_CAPTURE_CONTROL_SECRET", std::string(64, 'c') },
        { "MIRELO_ZANDIT_RESOURCE_ROOT", "/res/runtime" }, { "PYTHONUTF8", "1" }, { "PYTHONIOENCODING", "utf-8" } };
    EXPECT_EQ(sidecar.environment, sidecar_env);
    EXPECT_EQ(runtime.environment, runtime_env);
    EXPECT_EQ(sidecar.program, "/res/runtime/coach-sidecar");
    EXPECT_EQ(runtime.working_directory, "/res/runtime");
    // The sidecar's stdout goes nowhere; the runtime's is piped for its readiness line.
    EXPECT_EQ(sidecar.stdout_mode, platform::StdioMode::Null);
    EXPECT_EQ(runtime.stdout_mode, platform::StdioMode::Pipe);

    // Without an endpoint neither control variable is set.
    auto bare = runtime_environment(token, "/d", "http://127.0.0.1:1", std::nullopt, std::nullopt);
    for (const auto& [name, value] : bare)
        EXPECT_EQ(name.find("CAPTURE_CONTROL"), std::string::npos) << name;
}

TEST_F(SupervisorTest, ThreeFailedFirstAttemptsEndInTheTerminalState)
{
    auto s = supervisor();
    // Attempt 1 fails at launch, attempt 2 has a sidecar that exits without readiness, and attempt
    // 3 has a ready sidecar but a runtime line without a port.
    m_launcher.push_spawn_error(ENOENT);
    auto sidecar = m_launcher.push_child();
    sidecar->script_stderr("no readiness here\n");
    sidecar->script_exit_at_spawn({ 1, 0 });
    m_launcher.push_child()->script_stderr("coach sidecar listening on http://127.0.0.1:7\n");
    m_launcher.push_child()->script_stdout("{\"type\":\"ready\"}\n");

    // One call makes all three attempts.
    restart_runtime(*s, "runtime startup");

    const std::string reason = "runtime startup"
                               "; restart attempt 1 failed: failed to start Coach sidecar: No such file or directory (os error 2)"
                               "; restart attempt 2 failed: Coach sidecar exited before readiness"
                               "; restart attempt 3 failed: local runtime emitted malformed readiness message";
    EXPECT_EQ(s->terminal_error.with_locked([](auto& t) { return t; }).value(),
        "local runtime is unavailable after 3 restart attempts: " + reason);
    auto lines = logged();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "[desktop-runtime] terminal: " + reason), lines.end());
    EXPECT_EQ(connection_text(*s), "runtime.failed");
    // Each queued item, the launch error included, counts as a request, so there are four.
    EXPECT_EQ(m_launcher.requests().size(), 4u);
}

TEST_F(SupervisorTest, AnExitedChildIsRestartedUntilTheBudgetIsSpent)
{
    auto s = supervisor();
    auto first = script_ready_pair(4100, 4200);
    restart_runtime(*s, "runtime startup");
    const auto first_answer = connection_text(*s);

    first.runtime->exit({ 1, 0 });
    // Once the runtime has exited, the connection is no longer served, even before the monitor
    // acts.
    EXPECT_EQ(connection_text(*s), "runtime.starting"); // the monitor has not replaced it yet
    auto second = script_ready_pair(4101, 4201);
    // One monitor pass reaps both children of the dead pair and starts a new one.
    runtime_monitor_pass(*s);
    EXPECT_TRUE(first.runtime->reaped());
    EXPECT_TRUE(first.sidecar->reaped());
    auto second_answer = connection_text(*s);
    EXPECT_NE(second_answer, first_answer);
    EXPECT_NE(second_answer.find("4201"), std::string::npos);
    EXPECT_EQ(attempts(*s), 2);

    // The exit of a sidecar alone also triggers a restart.
    second.sidecar->exit({ 1, 0 });
    auto third = script_ready_pair();
    runtime_monitor_pass(*s);
    EXPECT_EQ(attempts(*s), 3);

    // The budget is spent, so this exit makes the state terminal instead of launching a fourth
    // pair; six requests are three pairs.
    third.runtime->exit({ 0, 9 });
    runtime_monitor_pass(*s);
    EXPECT_EQ(s->terminal_error.with_locked([](auto& t) { return t; }).value(),
        "local runtime is unavailable after 3 restart attempts: local runtime exited unexpectedly");
    EXPECT_EQ(m_launcher.requests().size(), 6u);
    EXPECT_TRUE(third.sidecar->reaped());
    EXPECT_EQ(connection_text(*s), "runtime.failed");
}

TEST_F(SupervisorTest, TheBudgetComesBackAfterThreeHundredStableSeconds)
{
    auto s = supervisor();
    script_ready_pair();
    restart_runtime(*s, "runtime startup");
    const std::string line = "[desktop-runtime] backend stable for 300s; restart budget restored";

    // One nanosecond short of 300 s keeps the count at 1; reaching exactly 300 s resets it to 0.
    m_clock.advance_ns(299'999'999'999);
    runtime_monitor_pass(*s);
    EXPECT_EQ(attempts(*s), 1);
    m_clock.advance_ns(1);
    runtime_monitor_pass(*s);
    EXPECT_EQ(attempts(*s), 0);
    // Another pass must not log the restore again.
    runtime_monitor_pass(*s);
    auto lines = logged();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), line), 1);
}

TEST_F(SupervisorTest, ShutdownStopsThePairOnceAndPreventsLaterStarts)
{
    auto s = supervisor();
    auto pair = script_ready_pair();
    restart_runtime(*s, "runtime startup");
    RuntimeState state(std::shared_ptr<RuntimeSupervisor> {}, s.get());

    shutdown_runtime(state);
    EXPECT_TRUE(runtime_shutting_down(state));
    EXPECT_TRUE(pair.runtime->reaped());
    EXPECT_TRUE(pair.sidecar->reaped());
    // The second shutdown sends no second group kill.
    shutdown_runtime(state);
    EXPECT_EQ(pair.runtime->group_kills(), 1);
    EXPECT_EQ(connection_text(*s), "runtime.starting");

    // After shutdown no restart launches anything; the two requests are the first pair's.
    restart_runtime(*s, "runtime startup");
    EXPECT_EQ(m_launcher.requests().size(), 2u);
}

TEST_F(SupervisorTest, BrokenLocksFailSafe)
{
    {
        auto s = supervisor();
        auto pair = script_ready_pair();
        restart_runtime(*s, "runtime startup");
        // With the pair lock broken, the connection reports failure and shutdown stops nothing.
        s->pair.poison_for_test();
        EXPECT_EQ(connection_text(*s), "runtime.failed");
        RuntimeState state(std::shared_ptr<RuntimeSupervisor> {}, s.get());
        shutdown_runtime(state);
        EXPECT_FALSE(pair.runtime->reaped()); // nothing is stopped through a broken lock
    }
    {
        auto s = supervisor();
        // A broken lock on the terminal error is also reported as failure.
        s->terminal_error.poison_for_test();
        EXPECT_EQ(connection_text(*s), "runtime.failed");
    }
    {
        auto s = supervisor();
        // With the attempt counter unusable, no start is made and the state stays "starting".
        s->attempts.poison_for_test();
        auto spawned = m_launcher.requests().size();
        restart_runtime(*s, "runtime startup");
        EXPECT_EQ(m_launcher.requests().size(), spawned);
        EXPECT_EQ(connection_text(*s), "runtime.starting");
    }
}

TEST_F(SupervisorTest, TheSupervisorThreadsStartAndStop)
{
    // The supervisor's own threads are running here, so the waits below use real time.
    RuntimeEnvironment env = environment();
    env.timings.monitor_period = std::chrono::milliseconds(5);
    auto pair = script_ready_pair();
    auto state = start_runtime_supervisor(RuntimeLaunchConfig { .runtime_program = "rt", .sidecar_program = "sc" },
        m_dir / "data", std::nullopt, env);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!desktop_runtime_connection(state) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_TRUE(desktop_runtime_connection(state).has_value());
    shutdown_runtime(state);
    EXPECT_TRUE(pair.runtime->reaped());
    // Both threads let go of the state once they see the flag.
    while (state.use_count() > 1 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // Only the test's handle remains once both threads have exited.
    EXPECT_EQ(state.use_count(), 1);
}

TEST_F(SupervisorTest, ShutdownDuringAReadinessWaitStopsTheChildrenBeforeItReturns)
{
    // The child still waiting ignores its closed input: only the forced end stops it. The readiness
    // time-out is far away, so nothing but the shutdown ends the wait.
    struct Case {
        const char* waiting;
        bool runtime_started;
    } cases[] = { { "the sidecar", false }, { "the runtime", true } };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.waiting);
        RuntimeEnvironment env = environment();
        env.timings.readiness_timeout = std::chrono::minutes(10);
        RuntimeSupervisor s(RuntimeLaunchConfig {}, m_dir / "data", std::nullopt, env);
        RuntimeState state(std::shared_ptr<RuntimeSupervisor> {}, &s);
        auto sidecar = m_launcher.push_child();
        auto runtime = c.runtime_started ? m_launcher.push_child() : nullptr;
        (c.runtime_started ? runtime : sidecar)->set_exits_on_stdin_close(false);
        if (c.runtime_started)
            sidecar->script_stderr("coach sidecar listening on http://127.0.0.1:4100\n");
        // The launch count expected once the waiting child has been launched: the sidecar alone,
        // or both children.
        auto spawned = m_launcher.requests().size() + (c.runtime_started ? 2 : 1);

        std::thread starter([&] { restart_runtime(s, "runtime startup"); });
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // Waits until the waiting child has been launched, so the shutdown lands during its
        // readiness wait.
        while (m_launcher.requests().size() < spawned && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Must return only after the waiting child has been killed and reaped.
        shutdown_runtime(state);
        // Checked before the starting thread is joined: the shutdown itself waited for the stops.
        EXPECT_TRUE(sidecar->reaped());
        EXPECT_EQ((c.runtime_started ? runtime : sidecar)->group_kills(), 1);
        if (c.runtime_started) {
            EXPECT_TRUE(runtime->reaped());
        }
        starter.join();
        // The interrupted start must not go on to launch anything.
        EXPECT_EQ(m_launcher.requests().size(), spawned);
        EXPECT_EQ(connection_text(s), "runtime.starting");
    }
}

TEST_F(SupervisorTest, ShutdownDuringThePausePreventsTheStart)
{
    RuntimeEnvironment env = environment();
    // A pause long enough for the shutdown to land inside it.
    env.timings.restart_pause = std::chrono::milliseconds(200);
    RuntimeSupervisor s(RuntimeLaunchConfig {}, m_dir / "data", std::nullopt, env);
    std::thread starter([&] { restart_runtime(s, "runtime startup"); });
    RuntimeState state(std::shared_ptr<RuntimeSupervisor> {}, &s);
    while (attempts(s) == 0) // the attempt is counted right before the pause
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Landing during the pause, the shutdown keeps the start from launching anything.
    shutdown_runtime(state);
    starter.join();
    EXPECT_TRUE(m_launcher.requests().empty());
}
