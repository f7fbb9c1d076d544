// The loopback media listener: the request that reaches the handler, and what a failing handler answers.
#include "platform/desktop/linux/media_server.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace mz::desktop {
namespace {

// Sends `head` (request line and headers) for `path` below the token and answers the whole response.
std::string exchange(const std::string& base_url, const std::string& path, const std::string& headers)
{
    auto after_scheme = base_url.substr(std::string("http://").size());
    auto slash = after_scheme.find('/');
    auto host = after_scheme.substr(0, slash);
    auto token_path = after_scheme.substr(slash);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to {};
    to.sin_family = AF_INET;
    // The port is the part of the host after the colon. The socket then connects to the loopback
    // address no matter what host text was given.
    to.sin_port = htons(std::uint16_t(std::stoi(host.substr(host.find(':') + 1))));
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    // The receive timeout stops a server that never answers from hanging the test forever.
    timeval timeout { 20, 0 };
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        // An empty answer makes body_of return "", so the assertions fail instead of crashing.
        return "";
    }
    // "Connection: close" makes the server close the socket after its answer, which is what ends
    // the recv loop below. Each header in `headers` must end in \r\n, and the final \r\n closes
    // the head.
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
    // A response without a blank line yields an empty body.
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
    // Repeating over new connections shows that the first of the three Range headers is chosen
    // every time, not just once.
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
    // The second exchange runs only to print the actual response when the check fails.
    EXPECT_TRUE(exchange(url, "/analysis/bad", "").starts_with("HTTP/1.1 500")) << exchange(url, "/analysis/bad", "");
    // A request after the thrown exception still gets the handler's normal answer.
    EXPECT_EQ(body_of(exchange(url, "/analysis/1", "")), "fine");
}

} // namespace
} // namespace mz::desktop
