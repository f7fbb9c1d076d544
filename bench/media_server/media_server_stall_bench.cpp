// The managed-video listener beside readers that asked for a whole 150 MB video and read nothing: how
// long a fresh range request waits for its answer, and the server process's memory and descriptors.
// The server runs in a process of its own (the real handler over a data root in /tmp); the peer is the
// same listener with making room and the stall deadline switched off, as it was before.
#include "support/bench_report.hpp"
#include "media_protocol/media_protocol.hpp"
#include "platform/desktop/linux/media_server.hpp"

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono;
// Upper bound for one fresh request, counted from before connect until the last byte is read.
constexpr auto kGiveUp = seconds(15);

struct Server {
    pid_t pid = -1;
    std::string base_url;
};

// Forks a child that hosts the listener and never returns. The parent blocks until the child sends
// its base URL line, so when this returns the listener is already up. If the child exits first,
// for example with code 2 when start fails, the read sees end of file and the URL comes back
// empty.
Server start_server(const std::filesystem::path& root, mz::desktop::MediaServerLimits limits)
{
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0)
        std::exit(1);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipe_fds[0]);
        auto cell = mz::media_protocol::new_managed_media_root();
        (void)mz::media_protocol::set_managed_media_root(*cell, root);
        auto server = mz::desktop::MediaServer::start(
            [cell](const mz::desktop::MediaHttpRequest& request) {
                // Adapts the listener's request to serve_managed_video. When the answer is a file
                // region, its offset, length and descriptor (taken with release) go into the
                // response instead of a body.
                auto r = mz::media_protocol::serve_managed_video(*cell, { request.method, request.path, request.range });
                mz::desktop::MediaHttpResponse out { r.status, std::move(r.headers), std::move(r.body) };
                if (r.file) {
                    out.file_offset = r.file->offset();
                    out.file_length = r.file->length();
                    out.file_fd = r.file->release();
                }
                return out;
            },
            limits);
        if (!server)
            _exit(2);
        auto url = (*server)->base_url() + "\n";
        (void)!::write(pipe_fds[1], url.data(), url.size());
        ::close(pipe_fds[1]);
        // Keeps the child, and the server object with it, alive until stop_server sends SIGKILL.
        for (;;)
            ::pause();
    }
    ::close(pipe_fds[1]);
    std::string url;
    char c;
    while (::read(pipe_fds[0], &c, 1) == 1 && c != '\n')
        url += c;
    ::close(pipe_fds[0]);
    return { pid, url };
}

// waitpid reaps the killed child, so no zombie is left between measure calls.
void stop_server(const Server& server)
{
    ::kill(server.pid, SIGKILL);
    ::waitpid(server.pid, nullptr, 0);
}

// Sends the request head and returns the socket without reading from it. With "bytes=0-" this
// makes a reader that asked for the whole video and never drains it. The port is parsed from after
// the ':' of the host part, the address is always loopback, and the result is -1 when connect
// fails.
int open_request(const std::string& base_url, const std::string& range)
{
    auto rest = base_url.substr(7);
    auto host = rest.substr(0, rest.find('/'));
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to {};
    to.sin_family = AF_INET;
    to.sin_port = htons(std::uint16_t(std::stoi(host.substr(host.find(':') + 1))));
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    auto head = "GET " + rest.substr(rest.find('/')) + "/analysis/1 HTTP/1.1\r\nHost: " + host + "\r\nRange: " + range + "\r\n\r\n";
    (void)::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    return fd;
}

// Seconds until the whole answer to "bytes=0-99" has come, or -1 when it did not within kGiveUp.
double fresh_request_seconds(const std::string& base_url)
{
    auto asked = steady_clock::now();
    int fd = open_request(base_url, "bytes=0-99");
    std::string response;
    char buffer[4096];
    for (;;) {
        // The remaining budget is recomputed on every pass, so the total wait across all reads
        // stays within kGiveUp.
        auto left = duration_cast<milliseconds>(asked + kGiveUp - steady_clock::now()).count();
        pollfd ready { fd, POLLIN, 0 };
        // The loop ends on timeout or poll error, and also when recv returns 0, which means the
        // server closed the connection and the answer is complete.
        if (left <= 0 || ::poll(&ready, 1, int(left)) != 1)
            break;
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        response.append(buffer, std::size_t(n));
    }
    ::close(fd);
    auto end = response.find("\r\n\r\n");
    // An answer counts only if it is a 206 with a body of exactly 100 bytes after the header
    // block. For example, headers ending at offset 150 require a 254-byte response.
    bool whole = response.starts_with("HTTP/1.1 206") && end != std::string::npos && response.size() - end - 4 == 100;
    return whole ? duration<double>(steady_clock::now() - asked).count() : -1;
}

// Reads the VmRSS line of /proc/<pid>/status, which is given in kB. stol skips the leading spaces
// and stops at the unit. Returns 0 when the line is missing.
long rss_kib(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("VmRSS:"))
            return std::stol(line.substr(6));
    return 0;
}

// Counts the descriptors the process holds by listing the entries of /proc/<pid>/fd.
std::size_t open_fds(pid_t pid)
{
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
        ++n;
    return n;
}

struct Figures {
    double fresh_at_once = -1; // seconds, asked right behind the readers; -1: no answer within kGiveUp
    double fresh_median = -1; // then five more, once the server has taken in all it will
    long rss_idle = 0, rss_loaded = 0;
    std::size_t fds_idle = 0, fds_loaded = 0;
};

// The steps run in order: an idle snapshot after 200 ms, then the stalled readers, then one fresh
// request right behind them, then a one-second wait and five more. If any of those five fails,
// fresh_median becomes -1. The stalled sockets stay open until after the loaded snapshot.
Figures measure(const std::filesystem::path& root, mz::desktop::MediaServerLimits limits, int stalled_readers)
{
    auto server = start_server(root, limits);
    Figures f;
    std::this_thread::sleep_for(milliseconds(200));
    f.rss_idle = rss_kib(server.pid);
    f.fds_idle = open_fds(server.pid);
    std::vector<int> stalled;
    for (int i = 0; i < stalled_readers; ++i)
        stalled.push_back(open_request(server.base_url, "bytes=0-"));
    f.fresh_at_once = fresh_request_seconds(server.base_url);
    std::this_thread::sleep_for(seconds(1));
    std::vector<double> times;
    for (int i = 0; i < 5; ++i) {
        double t = fresh_request_seconds(server.base_url);
        if (t < 0) {
            times.clear();
            break;
        }
        times.push_back(t);
    }
    f.fresh_median = times.empty() ? -1 : mz::bench::median(times);
    f.rss_loaded = rss_kib(server.pid);
    f.fds_loaded = open_fds(server.pid);
    for (int fd : stalled)
        ::close(fd);
    stop_server(server);
    return f;
}

} // namespace

int main()
{
    auto root = std::filesystem::temp_directory_path() / ("mz-media-stall-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(root / "sessions" / "1");
    {
        std::ofstream video(root / "sessions" / "1" / "video.mp4", std::ios::binary);
        // 150 blocks of 1 MiB make the video 157,286,400 bytes.
        std::string block(1 << 20, '\x5a');
        for (int i = 0; i < 150; ++i)
            video.write(block.data(), std::streamsize(block.size()));
    }
    // ours keeps the default limits. before copies them and sets the stall deadline and idle
    // eviction to 24 hours, far longer than any run, so neither can trigger.
    mz::desktop::MediaServerLimits ours;
    mz::desktop::MediaServerLimits before = ours;
    before.stall_deadline = hours(24);
    before.evict_after_idle = hours(24);

    std::printf("fresh \"bytes=0-99\" answer beside readers of a whole 150 MB video that read nothing (median of 5; server process only; %s)\n",
        mz::bench::load_note().c_str());
    std::vector<std::pair<std::string, double>> ratios;
    // Each reader count runs against both limit sets, giving six measurements. Each gets a fresh
    // server process, so no state carries over.
    for (int readers : { 0, 48, 200 }) {
        for (auto [name, limits] : { std::pair { "ours", ours }, std::pair { "before", before } }) {
            auto f = measure(root, limits, readers);
            auto shown = [](double s) { return s < 0 ? std::string("no answer in 15 s") : std::to_string(int(s * 1000)) + " ms"; };
            std::printf("  %-6s %3d stalled: fresh right behind them %s, then %s  RSS %ld -> %ld KiB  fds %zu -> %zu\n", name, readers,
                shown(f.fresh_at_once).c_str(), shown(f.fresh_median).c_str(), f.rss_idle, f.rss_loaded, f.fds_idle, f.fds_loaded);
            // The ratio line records fresh_at_once, which is -1 when no answer came within 15 s.
            ratios.emplace_back(std::string(name) + "_behind_" + std::to_string(readers), f.fresh_at_once);
        }
    }
    mz::bench::print_ratio_line("fresh answer seconds (-1: none in 15 s)", ratios);
    std::filesystem::remove_all(root);
}
