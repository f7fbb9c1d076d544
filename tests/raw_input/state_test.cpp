#include "raw_input/raw_input.hpp"

#include "fakes/fake_clock.hpp"
#include "fakes/faulty_file_ops.hpp"
#include "fakes/processes_fake.hpp"
#include "fakes/raw_input_fake.hpp"
#include "fakes/temp_dir.hpp"
#include "raw_input/snapshot_file.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace mz::raw_input {
namespace {

using namespace std::chrono_literals;

constexpr const char* kGame = "FPSAimTrainer-Win64-Shipping.exe";

struct Fakes {
    fakes::FakeClock clock;
    fakes::FakeRawInputBackend backend;
    fakes::FakeProcessLister processes;
    fakes::FaultyFileOps ops;
};

struct StateFixture : ::testing::Test {
    fakes::TempDir dir;
    // On the heap, so a test that leaves threads detached can leave these to them.
    std::unique_ptr<Fakes> owned_fakes = std::make_unique<Fakes>();
    fakes::FakeClock& clock = owned_fakes->clock;
    fakes::FakeRawInputBackend& backend = owned_fakes->backend;
    fakes::FakeProcessLister& processes = owned_fakes->processes;
    fakes::FaultyFileOps& ops = owned_fakes->ops;
    std::filesystem::path path = dir / "raw-input" / "buffer.bin";
    RawInputStateRef state;

    StateFixture()
    {
        clock.set_utc_ms(1'700'000'000'000);
        state = new_raw_input_state(path, environment());
    }

    RawInputEnvironment environment()
    {
        RawInputEnvironment env;
        env.clock = &clock;
        env.backend = &backend;
        env.processes = &processes;
        env.file_ops = &ops;
        env.startup_wait = 3000ms;
        env.join_deadline = 3000ms;
        env.snapshot_wait = 3000ms;
        return env;
    }
    ~StateFixture() override
    {
        backend.hold_open(false);
        backend.hub()->stall(false);
    }

    // Polls a condition the pump or worker threads will make true, for at most five seconds.
    static void wait_for(const std::function<bool()>& condition)
    {
        for (int i = 0; i < 1000 && !condition(); ++i)
            std::this_thread::sleep_for(5ms);
    }

    static std::size_t thread_count()
    {
        auto tasks = std::filesystem::directory_iterator("/proc/self/task");
        return std::size_t(std::distance(begin(tasks), end(tasks)));
    }

    // Lets the pump's next pass scan and find the game.
    void open_gate()
    {
        processes.set_running(kGame, true);
        clock.advance_ms(500);
        wait_for([&] {
            backend.hub()->wake();
            return lock_raw_input_state(*state).kovaak_process_present;
        });
        ASSERT_TRUE(lock_raw_input_state(*state).kovaak_process_present);
    }
};

TEST_F(StateFixture, EnablingTwiceStartsOnceAndDisablingAStoppedStateOnlyAnswers)
{
    auto off = set_raw_input_enabled(*state, false);
    ASSERT_TRUE(off);
    EXPECT_FALSE(off->enabled);
    EXPECT_TRUE(off->supported);
    EXPECT_FALSE(off->capture_healthy) << "not healthy before the pump registers";

    auto first = set_raw_input_enabled(*state, true);
    ASSERT_TRUE(first) << first.error();
    EXPECT_TRUE(first->enabled);
    EXPECT_TRUE(first->capture_healthy);
    auto second = set_raw_input_enabled(*state, true);
    ASSERT_TRUE(second);
    EXPECT_EQ(backend.opens(), 1);

    auto stopped = set_raw_input_enabled(*state, false);
    ASSERT_TRUE(stopped);
    EXPECT_FALSE(stopped->enabled);
    EXPECT_FALSE(stopped->kovaak_process_present);
    EXPECT_FALSE(stopped->capture_healthy);
    EXPECT_EQ(backend.open_sources(), 0);
    EXPECT_TRUE(set_raw_input_enabled(*state, false));
}

TEST_F(StateFixture, SnapshotCarriesRecordedInputAndStopLeavesAFinalFile)
{
    EXPECT_EQ(request_raw_snapshot(*state).error(), "raw_snapshot_unavailable");
    ASSERT_TRUE(set_raw_input_enabled(*state, true));
    open_gate();
    backend.hub()->push_mouse(0, 0, platform::RawLeftDown);
    backend.hub()->push_mouse(10, -4);
    auto receipt = request_raw_snapshot(*state);
    ASSERT_TRUE(receipt) << receipt.error();
    auto points = read_raw_snapshot_file(path);
    ASSERT_TRUE(points);
    EXPECT_EQ(receipt->point_count, points->points.size());
    ASSERT_EQ(points->points.size(), 2u) << "the pending motion is sent before the barrier";
    EXPECT_EQ(points->points[1].dx, 10);
    EXPECT_EQ(points->points[1].buttons, 1u);
    EXPECT_EQ(receipt->receipt_version, "raw_snapshot_receipt.v2");

    clock.advance_ms(1);
    backend.hub()->push_mouse(0, 0, platform::RawLeftUp);
    // Once the pump has taken the item it handles it before it looks at the stop flag.
    wait_for([&] { return backend.hub()->pending() == 0; });
    ASSERT_TRUE(set_raw_input_enabled(*state, false));
    EXPECT_EQ(read_raw_snapshot_file(path)->points.size(), 3u);
    EXPECT_EQ(request_raw_snapshot(*state).error(), "raw_snapshot_unavailable");
}

TEST_F(StateFixture, EachStartBeginsAFreshTelemetryAndReloadsTheFile)
{
    ASSERT_TRUE(set_raw_input_enabled(*state, true));
    open_gate();
    backend.hub()->push_mouse(3, 3);
    ASSERT_TRUE(request_raw_snapshot(*state));
    ASSERT_TRUE(set_raw_input_enabled(*state, false));
    auto before = lock_raw_input_state(*state);
    EXPECT_GT(before.gate_discarded_events + before.last_snapshot_points, 0u);

    clock.advance_ms(10);
    auto restarted = set_raw_input_enabled(*state, true);
    ASSERT_TRUE(restarted);
    EXPECT_EQ(restarted->gate_discarded_events, 0u);
    EXPECT_EQ(restarted->dropped_points, 0u);
    EXPECT_EQ(restarted->last_snapshot_at_ms, std::nullopt);
    EXPECT_GT(restarted->clock_anchor_utc_ms, before.clock_anchor_utc_ms);
    wait_for([&] { return lock_raw_input_state(*state).buffered_points == 1; });
    EXPECT_EQ(lock_raw_input_state(*state).buffered_points, 1u) << "the previous run's points were loaded";
}

TEST_F(StateFixture, RegistrationFailureLeavesRawInputOff)
{
    backend.fail_open(platform::RawInputOpenError { platform::RawInputOpenError::Kind::Registration, "no XInput" });
    EXPECT_EQ(set_raw_input_enabled(*state, true).error(), "raw_input_registration_failed");
    auto s = lock_raw_input_state(*state);
    EXPECT_FALSE(s.enabled);
    EXPECT_FALSE(s.capture_healthy);
    EXPECT_GE(s.snapshot_failures, 1u);
}

TEST_F(StateFixture, APumpThatNeverAnswersTimesOutTheStart)
{
    auto env = environment();
    env.startup_wait = 300ms;
    state = new_raw_input_state(path, env);
    backend.hold_open(true);
    std::thread release([&] {
        std::this_thread::sleep_for(400ms);
        backend.hold_open(false);
    });
    EXPECT_EQ(set_raw_input_enabled(*state, true).error(), "Raw Input startup timed out");
    release.join();
    EXPECT_FALSE(lock_raw_input_state(*state).enabled);
    EXPECT_EQ(backend.open_sources(), 0);
}

TEST_F(StateFixture, ASecondRequestWhileTheFirstIsQueuedIsBusy)
{
    auto env = environment();
    env.snapshot_wait = 200ms;
    state = new_raw_input_state(path, env);
    ASSERT_TRUE(set_raw_input_enabled(*state, true));
    // Stall the pump inside its input handling, so requests stay queued.
    backend.hub()->stall(true);
    ASSERT_TRUE(backend.hub()->wait_until_stalled());
    EXPECT_EQ(request_raw_snapshot(*state).error(), "raw_snapshot_timed_out");
    EXPECT_EQ(request_raw_snapshot(*state).error(), "raw_snapshot_busy");
    backend.hub()->stall(false);
}

TEST_F(StateFixture, APumpLeftBehindByAStopNeverDisturbsTheNextOne)
{
    auto threads_before = thread_count();
    auto env = environment();
    env.join_deadline = 50ms;
    state = new_raw_input_state(path, env);
    ASSERT_TRUE(set_raw_input_enabled(*state, true));
    backend.hub()->stall(true);
    ASSERT_TRUE(backend.hub()->wait_until_stalled());
    testing::internal::CaptureStderr();
    auto stopped = set_raw_input_enabled(*state, false);
    auto lines = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(stopped);
    EXPECT_FALSE(stopped->enabled);
    EXPECT_NE(lines.find("[raw-input] capture pump thread did not exit within 50ms; detached"), std::string::npos);
    EXPECT_NE(lines.find("[raw-input] snapshot worker thread did not exit within 50ms; detached"), std::string::npos);

    ASSERT_TRUE(set_raw_input_enabled(*state, true));
    // The old pump now ends and tears down while the new one runs.
    backend.hub()->stall(false);
    wait_for([&] { return backend.open_sources() == 1; });
    ASSERT_EQ(backend.open_sources(), 1);

    open_gate();
    clock.advance_ms(1);
    backend.hub()->push_mouse(6, 1);
    auto receipt = request_raw_snapshot(*state);
    ASSERT_TRUE(receipt) << receipt.error();
    EXPECT_TRUE(lock_raw_input_state(*state).capture_healthy);
    auto file = read_raw_snapshot_file(path);
    ASSERT_TRUE(file);
    ASSERT_FALSE(file->points.empty());
    EXPECT_EQ(file->points.back().dx, 6);

    ASSERT_TRUE(set_raw_input_enabled(*state, false));
    wait_for([&] { return thread_count() <= threads_before; });
    EXPECT_EQ(thread_count(), threads_before) << "the detached threads ended by themselves";
    // Nothing orders their last steps before this fixture's end; leave them the fakes they used.
    static auto* left_to_detached_threads = new std::vector<Fakes*>;
    left_to_detached_threads->push_back(owned_fakes.release());
}

TEST_F(StateFixture, ABrokenLockIsReportedWithoutStoppingDiagnostics)
{
    poison_raw_input_state_for_test(*state);
    EXPECT_EQ(set_raw_input_enabled(*state, false).error(), "raw input state unavailable");
    EXPECT_EQ(request_raw_snapshot(*state).error(), "raw_snapshot_unavailable");
    EXPECT_EQ(try_lock_raw_input_state(*state).error(), "raw input state poisoned");
    auto fallback = raw_input_status_for_diagnostics(*state);
    EXPECT_FALSE(fallback.enabled);
    EXPECT_FALSE(fallback.capture_healthy);
    EXPECT_EQ(fallback.snapshot_error, "raw input state poisoned");
    EXPECT_DEATH(lock_raw_input_state(*state), "raw input state poisoned");
}

} // namespace
} // namespace mz::raw_input
