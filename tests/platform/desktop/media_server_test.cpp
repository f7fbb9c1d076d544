// The loopback media listener: the request that reaches the handler, and what a failing handler answers.
#include "platform/desktop/linux/media_server.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <poll.h>
#include <thread>
#include <vector>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace mz::desktop {
namespace {

// A connection to the listener of `base_url` with a 20 s receive time-out, or -1.
int connect_to(const std::string& base_url)
{
    auto after_scheme = base_url.substr(std::string("http://").size());
    auto host = after_scheme.substr(0, after_scheme.find('/'));
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to {};
    to.sin_family = AF_INET;
    to.sin_port = htons(std::uint16_t(std::stoi(host.substr(host.find(':') + 1))));
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    timeval timeout { 20, 0 };
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Sends `head` (request line and headers) for `path` below the token and answers the whole response.
std::string exchange(const std::string& base_url, const std::string& path, const std::string& headers)
{
    auto after_scheme = base_url.substr(std::string("http://").size());
    auto slash = after_scheme.find('/');
    auto host = after_scheme.substr(0, slash);
    auto token_path = after_scheme.substr(slash);
    int fd = connect_to(base_url);
    if (fd < 0)
        return "";
    std::string request = "GET " + token_path + path + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n" + headers + "\r\n";
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string response;
    char buffer[4096];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
        response.append(buffer, std::size_t(n));
    ::close(fd);
    return response;
}

std::string body_of(const std::string& response)
{
    auto end = response.find("\r\n\r\n");
    return end == std::string::npos ? "" : response.substr(end + 4);
}

TEST(MediaServer, TheFirstOfSeveralRangeHeadersIsTheOneServed)
{
    auto server = MediaServer::start([](const MediaHttpRequest& request) {
        // 206: libsoup cuts a 200 answer to the request's ranges by itself.
        return MediaHttpResponse { 206, { { "Content-Type", "text/plain" } }, request.range.value_or("none") };
    });
    ASSERT_TRUE(server);
    auto url = (*server)->base_url();
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(body_of(exchange(url, "/analysis/1", "Range: bytes=0-1\r\nRange: bytes=5-9\r\nRange: bytes=7-8\r\n")), "bytes=0-1");
    EXPECT_EQ(body_of(exchange(url, "/analysis/1", "")), "none");
}

TEST(MediaServer, AFailingHandlerAnswersAServerErrorAndTheServerGoesOn)
{
    auto server = MediaServer::start([](const MediaHttpRequest& request) -> MediaHttpResponse {
        if (request.path == "/analysis/bad")
            throw std::runtime_error("broken");
        return { 200, {}, "fine" };
    });
    ASSERT_TRUE(server);
    auto url = (*server)->base_url();
    EXPECT_TRUE(exchange(url, "/analysis/bad", "").starts_with("HTTP/1.1 500")) << exchange(url, "/analysis/bad", "");
    EXPECT_EQ(body_of(exchange(url, "/analysis/1", "")), "fine");
}

// Whether the server has closed `fd` (reads what it sent first); waits up to the receive time-out.
bool closed_by_server(int fd)
{
    char buffer[4096];
    for (;;) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n == 0 || (n < 0 && errno == ECONNRESET))
            return true;
        if (n < 0)
            return false;
    }
}

// Descriptors of this process that are sockets.
std::size_t open_sockets()
{
    std::size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        n += std::filesystem::read_symlink(entry.path(), ec).string().starts_with("socket:") ? 1 : 0;
    }
    return n;
}

TEST(MediaServer, ConnectionsThatSendNoWholeRequestAreClosedAfterTheDeadline)
{
    auto server = MediaServer::start([](const MediaHttpRequest&) { return MediaHttpResponse { 200, {}, "fine" }; },
        MediaServerLimits { .max_connections = 8, .request_deadline = std::chrono::milliseconds(1000) });
    ASSERT_TRUE(server);
    auto url = (*server)->base_url();
    const std::pair<const char*, std::string> cases[] = {
        { "silent", "" },
        { "half a request line", "GET /x HT" },
        { "headers never ended", "GET /x HTTP/1.1\r\nHost: a\r\n" },
    };
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        int fd = connect_to(url);
        ASSERT_GE(fd, 0);
        (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        auto started = std::chrono::steady_clock::now();
        EXPECT_TRUE(closed_by_server(fd));
        auto waited = std::chrono::steady_clock::now() - started;
        // Timed from the accept; the upper bound leaves a loaded machine most of a second.
        EXPECT_GE(waited, std::chrono::milliseconds(950));
        EXPECT_LT(waited, std::chrono::milliseconds(1900));
        ::close(fd);
    }
}

TEST(MediaServer, EveryAnswerClosesItsConnectionSoAnIdleClientHoldsNothing)
{
    auto server = MediaServer::start([](const MediaHttpRequest&) { return MediaHttpResponse { 200, {}, "fine" }; });
    ASSERT_TRUE(server);
    auto url = (*server)->base_url();
    int fd = connect_to(url);
    ASSERT_GE(fd, 0);
    auto token_path = url.substr(url.find('/', std::string("http://").size()));
    std::string request = "GET " + token_path + "/analysis/1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"; // keep-alive by default
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string response;
    char buffer[4096];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
        response.append(buffer, std::size_t(n));
    EXPECT_EQ(body_of(response), "fine");
    EXPECT_NE(response.find("Connection: close"), std::string::npos) << response;
    ::close(fd);
}

TEST(MediaServer, IdleConnectionsPastTheCapNeitherHoldDescriptorsNorLockOutARequest)
{
    constexpr std::size_t kCap = 8;
    auto server = MediaServer::start([](const MediaHttpRequest&) { return MediaHttpResponse { 200, {}, "fine" }; },
        MediaServerLimits { .max_connections = kCap, .request_deadline = std::chrono::seconds(30) });
    ASSERT_TRUE(server);
    auto url = (*server)->base_url();
    const auto sockets_before = open_sockets();
    std::vector<int> idle;
    for (int i = 0; i < 60; ++i)
        idle.push_back(connect_to(url));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // The server's side of the idle ones: at most the cap (the 60 client sockets are ours).
    EXPECT_LE(open_sockets(), sockets_before + idle.size() + kCap);
    // A real request is answered at once, well inside the idle ones' 30 s.
    for (int i = 0; i < 5; ++i) {
        auto asked = std::chrono::steady_clock::now();
        EXPECT_EQ(body_of(exchange(url, "/analysis/1", "")), "fine");
        EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(5));
    }
    std::size_t sent_away = 0;
    for (int fd : idle) {
        pollfd ready { fd, POLLIN, 0 };
        sent_away += ::poll(&ready, 1, 0) == 1 ? 1 : 0;
        ::close(fd);
    }
    EXPECT_GE(sent_away, 5u) << "each request took the place of an idle connection";
}

TEST(MediaServer, ABurstOfWholeRequestsPastTheCapIsAnsweredInFull)
{
    auto server = MediaServer::start([](const MediaHttpRequest& request) { return MediaHttpResponse { 200, {}, request.path }; },
        MediaServerLimits { .max_connections = 4, .request_deadline = std::chrono::seconds(30) });
    ASSERT_TRUE(server);
    auto url = (*server)->base_url();
    auto token_path = url.substr(url.find('/', std::string("http://").size()));
    std::vector<int> clients;
    for (int i = 0; i < 40; ++i) {
        clients.push_back(connect_to(url));
        std::string request = "GET " + token_path + "/analysis/" + std::to_string(i) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        (void)::send(clients.back(), request.data(), request.size(), MSG_NOSIGNAL);
    }
    for (int i = 0; i < 40; ++i) {
        std::string response;
        char buffer[4096];
        for (ssize_t n; (n = ::recv(clients[std::size_t(i)], buffer, sizeof buffer, 0)) > 0;)
            response.append(buffer, std::size_t(n));
        EXPECT_EQ(body_of(response), "/analysis/" + std::to_string(i));
        ::close(clients[std::size_t(i)]);
    }
}

} // namespace
} // namespace mz::desktop
