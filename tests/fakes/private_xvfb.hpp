#pragma once
// A private Xvfb for one test program, so the windows and input of other display tests running at the
// same time never reach it. Xvfb picks a free display number itself (-displayfd) and reports it on a pipe.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <optional>
#include <string>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

extern char** environ;

namespace mz::fakes {

class PrivateXvfb {
public:
    // `screen` is Xvfb's WxHxD for screen 0.
    explicit PrivateXvfb(const std::string& screen = "1024x768x24");
    ~PrivateXvfb(); // stops and reaps the server
    PrivateXvfb(const PrivateXvfb&) = delete;
    PrivateXvfb& operator=(const PrivateXvfb&) = delete;

    // ":N", or empty when no server came up.
    const std::string& display() const { return m_display; }

private:
    pid_t m_pid = -1;
    std::string m_display;
};

// One PrivateXvfb for the whole test program, with DISPLAY pointing at it:
// `::testing::AddGlobalTestEnvironment(new fakes::PrivateDisplayEnvironment)`.
class PrivateDisplayEnvironment : public ::testing::Environment {
public:
    explicit PrivateDisplayEnvironment(std::string screen = "1024x768x24")
        : m_screen(std::move(screen))
    {
    }
    void SetUp() override
    {
        m_server.emplace(m_screen);
        ASSERT_FALSE(m_server->display().empty()) << "Xvfb did not report a display";
        ::setenv("DISPLAY", m_server->display().c_str(), 1);
    }
    void TearDown() override { m_server.reset(); }

private:
    std::string m_screen;
    std::optional<PrivateXvfb> m_server;
};

namespace detail {

constexpr int kDisplayFd = 3;

// Starts one Xvfb; its pid and the display number it reports (empty when it reported none).
inline std::pair<pid_t, std::string> start_xvfb(const std::string& screen)
{
    // Close-on-exec, so children spawned by other threads meanwhile do not hold the pipe open; the
    // server gets its end as descriptor 3 through dup2.
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return { -1, {} };
    std::vector<std::string> argv = { "Xvfb", "-displayfd", std::to_string(kDisplayFd), "-screen", "0", screen, "-nolisten", "tcp" };
    std::vector<char*> args;
    for (auto& a : argv)
        args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], kDisplayFd);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawnp(&pid, "Xvfb", &actions, nullptr, args.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    std::string number;
    char c;
    while (pid > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n')
        number += c;
    ::close(fds[0]);
    return { pid, number };
}

inline void stop_xvfb(pid_t pid)
{
    if (pid > 0) {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
    }
}

} // namespace detail

inline PrivateXvfb::PrivateXvfb(const std::string& screen)
{
    // A server that dies before reporting (say, beaten to a display's lock) is tried again.
    for (int attempt = 0; attempt < 3 && m_display.empty(); ++attempt) {
        auto [pid, number] = detail::start_xvfb(screen);
        if (number.empty()) {
            detail::stop_xvfb(pid);
            continue;
        }
        m_pid = pid;
        m_display = ":" + number;
    }
}

inline PrivateXvfb::~PrivateXvfb()
{
    detail::stop_xvfb(m_pid);
}

} // namespace mz::fakes
