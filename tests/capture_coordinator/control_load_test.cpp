// The control server under hostile load. A program of its own, run alone, so the one-second answers it
// asks for are measured on a machine that is not also running the other suites.
#include "control_load.hpp"
#include "coordinator_fixture.hpp"
#include "sanitizers/sanitizer_build.hpp"

#include <gtest/gtest.h>

namespace mz::capture_coordinator::testing {
namespace {

TEST(ControlServerLoad, IdleAndSlowClientsCannotShutTheRuntimeOut)
{
    CoordinatorFixture f { "127.0.0.1", [](CoordinatorEnvironment& env) {
                              env.read_timeout = 5000ms;
                              env.first_line_budget = 5000ms;
                          } };
    auto endpoint = *capture_control_endpoint(*f.coordinator);
    const std::string request = R"({"type":"status","secret":")" + endpoint.secret + R"("})";
    const auto threads_before = thread_count();
    ControlLoad load(endpoint.address, 100, 32);
    std::this_thread::sleep_for(1s); // the load fills every place first
    for (int attempt = 0; attempt < 20; ++attempt) {
        SCOPED_TRACE(attempt);
        auto asked = std::chrono::steady_clock::now();
        ControlClient client(endpoint.address);
        ASSERT_TRUE(client.connected);
        auto connected = std::chrono::steady_clock::now();
        EXPECT_TRUE(client.ask(request).starts_with(R"({"ok":true,"status":)"));
        if (!sanitizers::kSlowed) // there only the answer itself is checked
            EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s) << "connect took " << (connected - asked) / 1ms << " ms";
        std::this_thread::sleep_for(500ms);
    }
    EXPECT_GT(load.closed_by_server(), 132u);
    // The cap, the load's own thread, and the threads of evicted connections still on their way out:
    // bounded by the cap, not by the 132 clients.
    EXPECT_LE(load.most_threads_seen(), threads_before + 32 + 1 + 16);
}

} // namespace
} // namespace mz::capture_coordinator::testing
