// Switching capture off while a monitor tick is starting capture: whatever the interleaving, the switch
// must end with the coordinator disabled and raw input and window capture stopped.
#include "coordinator_fixture.hpp"

#include "capture_coordinator/coordinator_internal.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

namespace mz::capture_coordinator::testing {
namespace {

// The fake snapshot, running a hook once inside the next one (that is, inside a tick's probe).
class HookedProcesses final : public platform::ProcessLister {
public:
    explicit HookedProcesses(platform::ProcessLister& inner)
        : m_inner(inner)
    {
    }
    std::function<void()> once;

    std::expected<std::vector<platform::ProcessEntry>, platform::SysError> list() override
    {
        if (auto hook = std::exchange(once, nullptr))
            hook();
        return m_inner.list();
    }

private:
    platform::ProcessLister& m_inner;
};

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s)
{
    auto end = std::chrono::steady_clock::now() + limit;
    while (!condition() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(1ms);
    return condition();
}

TEST(SwitchingOff, DuringATickEndsWithEverythingStopped)
{
    CoordinatorFixture f;
    auto raw_enabled = [&] { return raw_input::lock_raw_input_state(*f.raw).enabled; };

    // The game runs with a hidden window: the monitor thread's first tick starts raw input (degraded),
    // and every later tick goes through the start path again.
    f.game(true, false);
    ASSERT_TRUE(set_capture_enabled(*f.coordinator, true));
    ASSERT_TRUE(eventually([&] { return f.status().phase == records::CapturePhase::Degraded && raw_enabled(); }));

    HookedProcesses hooked(f.processes);
    f.coordinator->processes = &hooked; // the monitor thread sleeps for a day now; only the tick below probes

    // Window capture stays locked by the test, so the switch-off stops raw input and then waits there.
    auto window_capture = f.capture->lock();
    ASSERT_TRUE(window_capture);
    std::thread off;
    std::optional<std::expected<records::CaptureCoordinatorStatus, std::string>> off_result;
    hooked.once = [&] {
        off = std::thread([&] { off_result = set_capture_enabled(*f.coordinator, false); });
        ASSERT_TRUE(eventually([&] { return !raw_enabled(); }));
    };
    std::atomic<bool> tick_done = false;
    std::thread tick([&] {
        f.tick(); // probed a running game while capture was still on
        tick_done = true;
    });
    // Let the switch go on once the tick has ended (having decided on the status from before the switch,
    // it restarted raw input), or once the switch is seen holding the monitor's decisions back.
    auto switch_holds_decisions = [&] {
        if (!f.coordinator->decision_mutex.try_lock())
            return true;
        f.coordinator->decision_mutex.unlock();
        return false;
    };
    EXPECT_TRUE(eventually([&] { return tick_done || switch_holds_decisions(); }));
    window_capture->unlock();
    tick.join();
    off.join();

    ASSERT_TRUE(off_result && *off_result);
    EXPECT_EQ(f.status().phase, records::CapturePhase::Disabled);
    EXPECT_FALSE(f.status().enabled);
    EXPECT_FALSE(raw_enabled()) << "raw input left running after capture was switched off";
    if (auto locked = f.capture->lock()) {
        EXPECT_FALSE((*locked)->enabled);
    }
}

TEST(SwitchingOff, DuringAReleaseIsNotOverwrittenByIt)
{
    CoordinatorFixture f;
    f.game(true, true);
    ASSERT_TRUE(set_capture_enabled(*f.coordinator, true));
    ASSERT_TRUE(eventually([&] { return f.status().phase == records::CapturePhase::Capturing; }));
    f.game(false);
    f.tick();
    auto finalizing = f.status();
    ASSERT_EQ(finalizing.phase, records::CapturePhase::Finalizing);

    // The release probes the game after stopping both sources; the user switches capture off right then.
    HookedProcesses hooked(f.processes);
    f.coordinator->processes = &hooked;
    std::atomic<bool> off_done = false;
    std::thread off;
    hooked.once = [&] {
        off = std::thread([&] {
            EXPECT_TRUE(set_capture_enabled(*f.coordinator, false));
            off_done = true;
        });
        // The switch either finishes now or waits until the release is through.
        (void)eventually([&] { return off_done.load(); }, 500ms);
    };
    auto endpoint = *capture_control_endpoint(*f.coordinator);
    ControlClient client(endpoint.address);
    auto answer = client.ask(R"({"type":"releaseCaptureSession","secret":")" + endpoint.secret + R"(","captureSessionId":")"
        + *finalizing.capture_session_id + R"("})");
    off.join();

    EXPECT_TRUE(answer.starts_with(R"({"ok":true,"status":)")) << answer;
    EXPECT_EQ(f.status().phase, records::CapturePhase::Disabled);
    EXPECT_FALSE(f.status().enabled) << "the release switched capture back on";
    EXPECT_FALSE(raw_input::lock_raw_input_state(*f.raw).enabled);
}

TEST(SwitchingOff, StatusRequestsAndTicksDoNotWaitBehindTheStops)
{
    CoordinatorFixture f;
    f.game(true, true);
    ASSERT_TRUE(set_capture_enabled(*f.coordinator, true));
    ASSERT_TRUE(eventually([&] { return f.status().phase == records::CapturePhase::Capturing; }));
    auto endpoint = *capture_control_endpoint(*f.coordinator);

    // Window capture stays locked by the test: the switch-off's stop waits there as long as a slow stop.
    auto window_capture = f.capture->lock();
    ASSERT_TRUE(window_capture);
    std::atomic<bool> off_done = false;
    std::thread off([&] {
        EXPECT_TRUE(set_capture_enabled(*f.coordinator, false));
        off_done = true;
    });
    bool disabled_seen = eventually([&] { return f.status().phase == records::CapturePhase::Disabled; });
    std::atomic<bool> tick_done = false;
    std::string answer;
    std::thread ticker([&] {
        f.tick();
        ControlClient client(endpoint.address);
        answer = client.ask(R"({"type":"status","secret":")" + endpoint.secret + R"("})");
        tick_done = true;
    });
    bool tick_returned = eventually([&] { return tick_done.load(); });
    bool stop_still_running = !off_done.load();
    window_capture->unlock();
    ticker.join();
    off.join();

    EXPECT_TRUE(disabled_seen) << "the switch-off showed nothing until its stops ended";
    EXPECT_TRUE(tick_returned) << "a tick waited behind the stops";
    EXPECT_TRUE(stop_still_running);
    EXPECT_NE(answer.find(R"("phase":"disabled")"), std::string::npos) << answer;
    EXPECT_FALSE(raw_input::lock_raw_input_state(*f.raw).enabled);
    if (auto locked = f.capture->lock()) {
        EXPECT_FALSE((*locked)->enabled);
    }
}

} // namespace
} // namespace mz::capture_coordinator::testing
