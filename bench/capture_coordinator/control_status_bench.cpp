// Capture-control `status` round trips: one request line out, one answer line back, on a loopback
// connection to a coordinator hosted on fakes. Threads:1 is one connection; Threads:16 is sixteen
// connections asking at once (items_per_second is then the total over all of them). StatusLatency gives
// p50/p99 of one fresh connection's status round trip, idle and under hostile load (100 connections
// that never speak and 32 that send one byte a second, each reopened when the server closes it).
#include "capture_coordinator/control_load.hpp"
#include "capture_coordinator/coordinator_fixture.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <netinet/tcp.h>
#include <vector>

using namespace mz::capture_coordinator;
using namespace mz::capture_coordinator::testing;

namespace {

CoordinatorFixture& host()
{
    static auto* fixture = new CoordinatorFixture(); // lives for the whole run
    return *fixture;
}

// A client connection that reads answers in blocks, so the client side is not what is measured.
class Connection {
public:
    explicit Connection(const std::string& address)
    {
        auto colon = address.rfind(':');
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to {};
        to.sin_family = AF_INET;
        to.sin_port = htons(std::uint16_t(std::stoi(address.substr(colon + 1))));
        ::inet_pton(AF_INET, address.substr(0, colon).c_str(), &to.sin_addr);
        connected = ::connect(m_fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
        int on = 1;
        ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    ~Connection() { ::close(m_fd); }

    // Sends the line and returns the answer's length; 0 when the connection failed.
    std::size_t ask(const std::string& line)
    {
        if (::send(m_fd, line.data(), line.size(), MSG_NOSIGNAL) != ssize_t(line.size()))
            return 0;
        std::size_t length = 0;
        for (;;) {
            char buffer[4096];
            ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                return 0;
            length += std::size_t(n);
            if (buffer[n - 1] == '\n')
                return length;
        }
    }
    bool connected = false;

private:
    int m_fd = -1;
};

void BM_StatusRoundTrip(benchmark::State& state)
{
    auto endpoint = capture_control_endpoint(*host().coordinator);
    if (!endpoint) {
        state.SkipWithError(endpoint.error().c_str());
        return;
    }
    const std::string request = R"({"type":"status","secret":")" + endpoint->secret + "\"}\n";
    Connection connection(endpoint->address);
    if (!connection.connected) {
        state.SkipWithError("connect failed");
        return;
    }
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::size_t answer = connection.ask(request);
        if (answer == 0) {
            state.SkipWithError("connection closed");
            break;
        }
        bytes += answer;
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["answer_bytes"] = benchmark::Counter(double(bytes) / double(std::max<std::int64_t>(state.iterations(), 1)),
        benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_StatusRoundTrip)->Threads(1)->Threads(16)->UseRealTime()->MinTime(2.0);

void BM_StatusLatency(benchmark::State& state)
{
    auto endpoint = capture_control_endpoint(*host().coordinator);
    if (!endpoint) {
        state.SkipWithError(endpoint.error().c_str());
        return;
    }
    const std::string request = R"({"type":"status","secret":")" + endpoint->secret + "\"}\n";
    std::optional<ControlLoad> load;
    if (state.range(0) != 0) {
        load.emplace(endpoint->address, 100, 32);
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    std::vector<double> micros;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        Connection connection(endpoint->address);
        if (!connection.connected || connection.ask(request) == 0) {
            state.SkipWithError("status not answered");
            break;
        }
        micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    if (micros.empty())
        return;
    std::sort(micros.begin(), micros.end());
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
    if (load)
        state.counters["closed_by_server"] = double(load->closed_by_server());
}
BENCHMARK(BM_StatusLatency)->ArgName("hostile_load")->Arg(0)->Arg(1)->UseRealTime()->MinTime(5.0);

} // namespace

BENCHMARK_MAIN();
