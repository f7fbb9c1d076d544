// The loopback media listener: the request that reaches the handler, and what a failing handler answers.
#include "platform/desktop/linux/media_server.hpp"

#include <arpa/inet.h>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <thread>
#include <vector>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdexcept>
#include <stdlib.h>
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

// A video of `size` bytes (sparse: zeros read back), served whole for any range but "bytes=0-99".
struct SparseVideo {
    std::filesystem::path path;
    std::uint64_t size;
    explicit SparseVideo(std::uint64_t bytes)
        : size(bytes)
    {
        char name[] = "/tmp/mz-media-server-XXXXXX";
        int fd = ::mkstemp(name);
        path = name;
        if (fd < 0 || ::ftruncate(fd, off_t(bytes)) != 0)
            throw std::runtime_error("cannot make the video");
        ::close(fd);
    }
    ~SparseVideo() { std::filesystem::remove(path); }
    MediaServer::Handler handler() const
    {
        return [this](const MediaHttpRequest& request) {
            bool small = request.range == "bytes=0-99";
            std::uint64_t length = small ? 100 : size;
            MediaHttpResponse response { small ? 206 : 200, { { "Content-Type", "video/mp4" } }, "" };
            response.file_fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            response.file_length = length;
            return response;
        };
    }
};

std::string request_head(const std::string& base_url, const std::string& range)
{
    auto token_path = base_url.substr(base_url.find('/', std::string("http://").size()));
    return "GET " + token_path + "/analysis/1 HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: " + range + "\r\n\r\n";
}

// Asks for the whole video, reads `first_bytes` of the answer, then reads no more (a paused player).
int stalled_reader(const std::string& base_url, std::size_t first_bytes)
{
    int fd = connect_to(base_url);
    if (fd < 0)
        return fd;
    auto head = request_head(base_url, "bytes=0-");
    (void)::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    std::vector<char> buffer(64 * 1024);
    for (std::size_t got = 0; got < first_bytes;) {
        ssize_t n = ::recv(fd, buffer.data(), std::min(buffer.size(), first_bytes - got), 0);
        if (n <= 0)
            break;
        got += std::size_t(n);
    }
    return fd;
}

TEST(MediaServer, ReadersThatStoppedKeepNoFreshRequestWaiting)
{
    SparseVideo video(150ull << 20);
    struct Case {
        const char* name;
        int readers;
        std::size_t first_bytes;
    };
    const Case cases[] = {
        { "48 that read nothing", 48, 0 },
        { "200 that read nothing", 200, 0 },
        { "200 paused players that read 1 MB first", 200, 1 << 20 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The program's own limits, but for a stall deadline past the test: only making room lets the
        // fresh request in.
        auto server = MediaServer::start(video.handler(), MediaServerLimits { .stall_deadline = std::chrono::minutes(10) });
        ASSERT_TRUE(server);
        auto url = (*server)->base_url();
        std::vector<int> stalled;
        for (int i = 0; i < c.readers; ++i) {
            stalled.push_back(stalled_reader(url, c.first_bytes));
            ASSERT_GE(stalled.back(), 0);
        }
        // Let the server take them in, as many as it will.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // The fresh request is answered in full while they are all still open on this side; the 20 s
        // receive time-out of `exchange` is the only wait.
        auto answer = exchange(url, "/analysis/1", "Range: bytes=0-99\r\n");
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 206")) << answer.substr(0, 200);
        EXPECT_EQ(body_of(answer), std::string(100, '\0'));
        for (int fd : stalled)
            ::close(fd);
    }
}

TEST(MediaServer, AnAnswerIsClosedOnlyWhenItsReaderTakesNothingForTheStallDeadline)
{
    SparseVideo video(24ull << 20);
    auto server = MediaServer::start(video.handler(),
        MediaServerLimits { .max_connections = 48,
            .request_deadline = std::chrono::seconds(5),
            .stall_deadline = std::chrono::seconds(3) });
    ASSERT_TRUE(server);
    auto url = (*server)->base_url();

    // A paused player: takes 1 MB, then nothing. Once the server has given up on it, playing on reads
    // what the kernel still held for it and then an end short of the video.
    int paused = stalled_reader(url, 1 << 20);
    ASSERT_GE(paused, 0);
    pollfd ended { paused, POLLRDHUP, 0 };
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (::poll(&ended, 1, 100) == 0 && std::chrono::steady_clock::now() < give_up) {
    }
    EXPECT_TRUE(ended.revents & (POLLRDHUP | POLLHUP | POLLERR)) << "the server never closed the stalled answer";
    std::uint64_t resumed = 1 << 20;
    std::vector<char> buffer(64 * 1024);
    for (ssize_t n; (n = ::recv(paused, buffer.data(), buffer.size(), 0)) > 0;)
        resumed += std::uint64_t(n);
    EXPECT_LT(resumed, video.size);
    ::close(paused);

    // A steady reader that pauses for less than the deadline now and then gets the whole video.
    int steady = stalled_reader(url, 0);
    ASSERT_GE(steady, 0);
    std::uint64_t got = 0;
    for (ssize_t n; (n = ::recv(steady, buffer.data(), buffer.size(), 0)) > 0;) {
        got += std::uint64_t(n);
        if (got % (4 << 20) < std::uint64_t(n))
            std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    EXPECT_GT(got, video.size) << "the head and every byte of the video";
    ::close(steady);
}

// A program stopped the moment it started (Ctrl+C right after launch) ends its server before the server's
// thread has begun to run its loop; the stop must still end that thread.
TEST(MediaServer, AServerStoppedAsSoonAsItStartedStillEnds)
{
    std::atomic<bool> done { false };
    std::thread watchdog([&done] {
        for (int waited = 0; waited < 600 && !done.load(); ++waited)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (!done.load()) {
            std::fputs("a server stopped right after its start never ended\n", stderr);
            std::_Exit(1);
        }
    });
    for (int i = 0; i < 200; ++i) {
        auto server = MediaServer::start([](const MediaHttpRequest&) { return MediaHttpResponse { 204, {}, "" }; });
        ASSERT_TRUE(server);
    }
    done = true;
    watchdog.join();
}

} // namespace
} // namespace mz::desktop
