// The control connection's line framing over a socket pair: the input is what a client sends before it
// closes its side; every answer is one line of the protocol's JSON.
#include "fuzz_support.hpp"

#include "capture_coordinator/coordinator_internal.hpp"
#include "records/strict_json.hpp"

#include <sys/socket.h>
#include <unistd.h>

// Seeds cover a request followed by a blank line, two requests on one connection, and a request
// cut off before its line feed.
MZ_FUZZ_SEEDS({ R"({"type":"status","secret":"0000000000000000000000000000000000000000000000000000000000000000"})"
                "\n",
    R"({"type":"status","secret":"nope"})"
    "\n"
    "   \n",
    "{\"type\":\"status\"}\n{\"type\":\"status\"}\n", "{\"type\":\"sta" })

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace std::chrono_literals;
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return 0;
    // Every send and receive buffer is set to 1 MiB: the send below blocks with nothing reading
    // yet, and the handler's answers wait unread until it returns, so both directions must fit
    // whole.
    int buffer = 1 << 20;
    ::setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    ::setsockopt(pair[1], SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    ::setsockopt(pair[1], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    ::setsockopt(pair[0], SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    if (::send(pair[0], data, size, MSG_NOSIGNAL) != ssize_t(size)) {
        ::close(pair[0]);
        ::close(pair[1]);
        return 0;
    }
    ::shutdown(pair[0], SHUT_WR);

    // No coordinator: every accepted request answers capture_unavailable.
    mz::capture_coordinator::ConnectionContext context { std::string(64, '0'), {}, std::make_shared<std::atomic<bool>>(false),
        50ms, 2000ms, 2000ms, 2000ms };
    mz::capture_coordinator::ConnectionSlot slot(pair[1]);
    // The handler runs to its end on this thread, so by the time it returns every answer it wrote
    // already sits in pair[0]'s receive buffer.
    mz::capture_coordinator::handle_control_connection(slot, context);

    std::string answers;
    char chunk[4096];
    // MSG_DONTWAIT makes recv return -1 on an empty buffer rather than wait, which ends the drain.
    for (ssize_t n; (n = ::recv(pair[0], chunk, sizeof chunk, MSG_DONTWAIT)) > 0;)
        answers.append(chunk, std::size_t(n));
    ::close(pair[0]);
    std::size_t start = 0;
    for (std::size_t end; (end = answers.find('\n', start)) != std::string::npos; start = end + 1) {
        auto answer = mz::records::parse_json_value(std::string_view(answers).substr(start, end - start));
        mz::fuzz::check(answer && answer->find("type") != nullptr);
    }
    // Bytes after the last line feed would be an unfinished answer, so every answer must end with
    // one.
    mz::fuzz::check(start == answers.size());
    return 0;
}
