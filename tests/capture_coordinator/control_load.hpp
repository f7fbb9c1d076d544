#pragma once
// Hostile load on the control server: connections that never speak, connections that send one byte a
// second, none knowing the secret, and connections that send one valid request and then stay idle. Each
// one the server closes is opened again after a short pause, so the pressure lasts as long as the load
// runs.
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace mz::capture_coordinator::testing {

// Threads of this process now.
inline std::size_t thread_count()
{
    std::size_t n = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/self/task"); it != std::filesystem::directory_iterator(); ++it)
        ++n;
    return n;
}

class ControlLoad {
public:
    // `authenticated` clients send `request` (one line with the secret) once per connection.
    ControlLoad(const std::string& address, std::size_t idle, std::size_t slow, std::size_t authenticated = 0, std::string request = {})
        : m_request(std::move(request) + "\n")
    {
        auto colon = address.rfind(':');
        m_to.sin_family = AF_INET;
        m_to.sin_port = htons(std::uint16_t(std::stoi(address.substr(colon + 1))));
        ::inet_pton(AF_INET, address.substr(0, colon).c_str(), &m_to.sin_addr);
        for (std::size_t i = 0; i < idle + slow + authenticated; ++i)
            m_clients.push_back({ -1, i < idle ? Kind::Idle : i < idle + slow ? Kind::Slow : Kind::Authenticated, {}, {} });
        m_thread = std::thread([this] { run(); });
    }
    ~ControlLoad()
    {
        m_stop = true;
        m_thread.join();
        for (auto& c : m_clients)
            if (c.fd >= 0)
                ::close(c.fd);
    }
    // Connections the server has closed so far.
    std::size_t closed_by_server() const { return m_closed.load(); }
    std::size_t most_threads_seen() const { return m_most_threads.load(); }
    // Answers the server sent to the load's requests.
    std::size_t answers() const { return m_answers.load(); }

private:
    using Clock = std::chrono::steady_clock;
    enum class Kind { Idle, Slow, Authenticated };
    struct Client {
        int fd;
        Kind kind;
        Clock::time_point reopen_at;
        Clock::time_point next_byte;
    };

    void run()
    {
        while (!m_stop) {
            auto now = Clock::now();
            for (auto& c : m_clients) {
                if (c.fd < 0 && now >= c.reopen_at) {
                    c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                    if (::connect(c.fd, reinterpret_cast<const sockaddr*>(&m_to), sizeof m_to) != 0) {
                        ::close(c.fd);
                        c.fd = -1;
                        c.reopen_at = now + std::chrono::milliseconds(100);
                        continue;
                    }
                    c.next_byte = now;
                    if (c.kind == Kind::Authenticated)
                        (void)::send(c.fd, m_request.data(), m_request.size(), MSG_NOSIGNAL);
                }
                if (c.fd >= 0 && c.kind == Kind::Slow && now >= c.next_byte) {
                    (void)::send(c.fd, "{", 1, MSG_NOSIGNAL);
                    c.next_byte = now + std::chrono::seconds(1);
                }
            }
            std::vector<pollfd> ready;
            for (auto& c : m_clients)
                if (c.fd >= 0)
                    ready.push_back({ c.fd, POLLIN, 0 });
            (void)::poll(ready.data(), ready.size(), 20);
            for (auto& p : ready) {
                if (!(p.revents & (POLLIN | POLLHUP | POLLERR)))
                    continue;
                char buffer[512];
                if (auto n = ::recv(p.fd, buffer, sizeof buffer, MSG_DONTWAIT); n > 0) {
                    m_answers += std::size_t(std::count(buffer, buffer + n, '\n'));
                    continue; // an answer or a refusal; for a refusal the close follows
                }
                for (auto& c : m_clients) {
                    if (c.fd == p.fd) {
                        ::close(c.fd);
                        c.fd = -1;
                        c.reopen_at = Clock::now() + std::chrono::milliseconds(100);
                        ++m_closed;
                    }
                }
            }
            auto threads = thread_count();
            if (threads > m_most_threads)
                m_most_threads = threads;
        }
    }

    std::string m_request;
    sockaddr_in m_to {};
    std::vector<Client> m_clients;
    std::atomic<bool> m_stop { false };
    std::atomic<std::size_t> m_closed { 0 };
    std::atomic<std::size_t> m_most_threads { 0 };
    std::atomic<std::size_t> m_answers { 0 };
    std::thread m_thread;
};

} // namespace mz::capture_coordinator::testing
