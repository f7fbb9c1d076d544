/*
 * Tests stop_child_process and RuntimeProcessPair against fake children whose controls record
 * kills, group kills and reaping. A child that ends when stdin closes is not killed, one that
 * ignores it is killed after the grace, and a failing exit check also ends in a kill. Destroying a
 * pair stops both children in about one grace, not two. runtime_pair_exit_reason names the runtime
 * before the sidecar.
 */
#include "runtime/process_pair.hpp"

#include "fakes/child_process_fake.hpp"

#include <gtest/gtest.h>

using namespace mz;
using namespace mz::runtime;
using fakes::FakeChildControl;
using fakes::FakeProcessLauncher;

namespace {

platform::SpawnRequest piped()
{
    platform::SpawnRequest request;
    // Stdin is piped so stopping has a stdin to close, which the fake children react to.
    request.stdin_mode = platform::StdioMode::Pipe;
    request.stderr_mode = platform::StdioMode::Pipe;
    return request;
}

std::chrono::milliseconds elapsed_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

} // namespace

TEST(StopChildProcess, AChildThatEndsOnStdinCloseIsNotKilledButItsGroupIs)
{
    FakeProcessLauncher launcher;
    auto control = launcher.push_child();
    auto child = launcher.spawn(piped()).value();
    auto start = std::chrono::steady_clock::now();
    // Far less than the grace: the child was not waited out (a wide margin for a loaded machine).
    stop_child_process(*child, StopTimings { std::chrono::milliseconds(20000), std::chrono::milliseconds(5) });
    EXPECT_LT(elapsed_since(start), std::chrono::milliseconds(10000));
    EXPECT_EQ(control->kills(), 0);
    // Even a child that left on its own gets one group kill, and it is still reaped.
    EXPECT_EQ(control->group_kills(), 1); // leftovers the child started are ended too
    EXPECT_TRUE(control->reaped());
}

TEST(StopChildProcess, AChildIgnoringStdinIsKilledAfterTheGrace)
{
    FakeProcessLauncher launcher;
    auto control = launcher.push_child();
    control->set_exits_on_stdin_close(false);
    auto child = launcher.spawn(piped()).value();
    auto start = std::chrono::steady_clock::now();
    stop_child_process(*child, StopTimings { std::chrono::milliseconds(100), std::chrono::milliseconds(5) });
    // The child never exits by itself, so stopping waits the full grace before killing.
    EXPECT_GE(elapsed_since(start), std::chrono::milliseconds(100));
    EXPECT_EQ(control->group_kills(), 1);
    EXPECT_TRUE(control->reaped());
}

TEST(StopChildProcess, AFailingExitQuestionEndsInTheKill)
{
    FakeProcessLauncher launcher;
    auto control = launcher.push_child();
    // Each exit check fails, so the child is never seen to exit and is killed after the grace.
    control->set_try_wait_fails(true);
    auto child = launcher.spawn(piped()).value();
    stop_child_process(*child, StopTimings { std::chrono::milliseconds(30), std::chrono::milliseconds(5) });
    EXPECT_EQ(control->kills(), 1);
    EXPECT_TRUE(control->reaped());
}

TEST(RuntimeProcessPair, ReleasingStopsBothChildrenInParallel)
{
    FakeProcessLauncher launcher;
    auto runtime = launcher.push_child();
    auto sidecar = launcher.push_child();
    runtime->set_exits_on_stdin_close(false);
    sidecar->set_exits_on_stdin_close(false);
    auto pair = std::make_unique<RuntimeProcessPair>();
    pair->runtime = launcher.spawn(piped()).value();
    pair->sidecar = launcher.spawn(piped()).value();
    pair->stop = StopTimings { std::chrono::milliseconds(1000), std::chrono::milliseconds(5) };
    auto start = std::chrono::steady_clock::now();
    // Destroying the pair stops both children; two graces in sequence would take at least 2000 ms.
    pair.reset();
    // One grace, not two (the rest of the second grace is margin for a loaded machine).
    EXPECT_LT(elapsed_since(start), std::chrono::milliseconds(1950));
    EXPECT_TRUE(runtime->reaped());
    EXPECT_TRUE(sidecar->reaped());
}

TEST(RuntimeProcessPair, ExitReasonNamesTheRuntimeFirst)
{
    FakeProcessLauncher launcher;
    auto runtime = launcher.push_child();
    auto sidecar = launcher.push_child();
    RuntimeProcessPair pair;
    pair.runtime = launcher.spawn(piped()).value();
    pair.sidecar = launcher.spawn(piped()).value();
    pair.stop = StopTimings { std::chrono::milliseconds(10), std::chrono::milliseconds(1) };
    EXPECT_EQ(runtime_pair_exit_reason(pair), std::nullopt);
    // With only the sidecar exited, the sidecar is reported.
    sidecar->exit({ 1, 0 });
    EXPECT_EQ(runtime_pair_exit_reason(pair), "Coach sidecar exited unexpectedly");
    // Once both have exited, the runtime's message takes precedence.
    runtime->exit({ 1, 0 });
    EXPECT_EQ(runtime_pair_exit_reason(pair), "local runtime exited unexpectedly");
    runtime->set_try_wait_fails(true);
    sidecar->set_try_wait_fails(true);
    // Failing exit checks are not reported as an exit.
    EXPECT_EQ(runtime_pair_exit_reason(pair), std::nullopt);
}
