// The control server under hostile load. A program of its own, run alone, so the one-second answers it
// asks for are measured on a machine that is not also running the other suites.
#include "control_load.hpp"
#include "coordinator_fixture.hpp"
#include "sanitizers/sanitizer_build.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>

namespace mz::capture_coordinator::testing {
namespace {

struct LoadCase {
    const char* name;
    std::size_t idle, slow, authenticated;
};

void PrintTo(const LoadCase& c, std::ostream* os)
{
    *os << c.name;
}

class ControlServerLoad : public ::testing::TestWithParam<LoadCase> { };

TEST_P(ControlServerLoad, AFreshClientIsAnsweredWithinASecondEveryTime)
{
    const auto& c = GetParam();
    CoordinatorFixture f { "127.0.0.1", [](CoordinatorEnvironment& env) {
                              env.read_timeout = 5000ms;
                              env.first_line_budget = 5000ms;
                          } };
    auto endpoint = *capture_control_endpoint(*f.coordinator);
    const std::string request = R"({"type":"status","secret":")" + endpoint.secret + R"("})";
    const auto threads_before = thread_count();
    ControlLoad load(endpoint.address, c.idle, c.slow, c.authenticated, request);
    std::this_thread::sleep_for(1s); // the load fills every place first
    EXPECT_GE(load.answers(), std::min<std::size_t>(c.authenticated, 32)) << "the load's requests were not answered";
    auto slowest = 0ms;
    for (int attempt = 0; attempt < 20; ++attempt) {
        SCOPED_TRACE(attempt);
        auto asked = std::chrono::steady_clock::now();
        ControlClient client(endpoint.address);
        ASSERT_TRUE(client.connected);
        auto connected = std::chrono::steady_clock::now();
        EXPECT_TRUE(client.ask(request).starts_with(R"({"ok":true,"status":)"));
        auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
        slowest = std::max(slowest, took);
        if (!sanitizers::kSlowed) { // there only the answer itself is checked
            EXPECT_LT(took, 1s) << "connect took " << (connected - asked) / 1ms << " ms";
        }
        std::this_thread::sleep_for(500ms);
    }
    double load_average = 0;
    (void)::getloadavg(&load_average, 1);
    std::printf("figures: %s: slowest fresh status of 20: %lld ms (goal < 1000), %zu closes by the server, load %.1f\n", c.name,
        static_cast<long long>(slowest.count()), load.closed_by_server(), load_average);
    // Places changed hands again and again: more closes than clients.
    EXPECT_GT(load.closed_by_server(), c.idle + c.slow + c.authenticated);
    // The cap, the load's own thread, and the threads of evicted connections still on their way out:
    // bounded by the cap, not by the number of clients.
    EXPECT_LE(load.most_threads_seen(), threads_before + 32 + 1 + 16);
}

INSTANTIATE_TEST_SUITE_P(Clients, ControlServerLoad,
    ::testing::Values(LoadCase { "IdleAndSlowWithoutTheSecret", 100, 32, 0 }, LoadCase { "FortyAuthenticatedIdle", 0, 0, 40 }),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace mz::capture_coordinator::testing
