// The launcher against a real pseudo-terminal: keys typed into it reach the program as signals the way
// they reach a shell's foreground job.
#include "platform/terminal/terminal.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace mz::terminal {
namespace {

using namespace std::chrono_literals;

// The program's side of a case: runs in the process run_apart_from_terminal_job() leaves to the program,
// reports to `events` and returns its exit status.
using Program = std::function<int(int events)>;

void say(int fd, const std::string& text)
{
    (void)!::write(fd, text.data(), text.size());
}

volatile sig_atomic_t g_signal = 0;

// The program of most cases: a handler for the termination signals, a helper in its process group as
// WebKit's are, and an orderly end that reports which signal came and how the helper fared.
int orderly_program(int events)
{
    sigset_t handled, waiting;
    ::sigemptyset(&handled);
    for (int signal : { SIGINT, SIGTERM, SIGHUP, SIGQUIT })
        ::sigaddset(&handled, signal);
    ::sigprocmask(SIG_BLOCK, &handled, &waiting);
    struct sigaction action {};
    action.sa_handler = [](int signal) { g_signal = signal; };
    for (int signal : { SIGINT, SIGTERM, SIGHUP, SIGQUIT })
        ::sigaction(signal, &action, nullptr);
    pid_t helper = ::fork();
    if (helper == 0) {
        for (int signal : { SIGINT, SIGTERM, SIGHUP, SIGQUIT })
            ::signal(signal, SIG_DFL);
        ::sigprocmask(SIG_SETMASK, &waiting, nullptr);
        for (;;)
            ::pause();
    }
    say(events, "ready " + std::to_string(::getpid()) + " " + std::to_string(helper) + "\n");
    while (!g_signal)
        ::sigsuspend(&waiting);
    ::kill(helper, SIGKILL);
    int status = 0;
    ::waitpid(helper, &status, 0);
    say(events, std::string("got ") + sigabbrev_np(g_signal) + ", helper ended by " + sigabbrev_np(WTERMSIG(status)) + "\n");
    return 0;
}

enum class Foreground { No, Yes };
// What the shell left SIGCHLD at: an inherited SIG_IGN has the kernel reap children unseen.
enum class Sigchld { Default, Ignored };

// A miniature shell: a session of its own whose controlling terminal is a fresh pseudo-terminal, and a job
// in its foreground that starts like main does.
class TerminalJob {
public:
    explicit TerminalJob(Program program, Foreground foreground = Foreground::Yes, Sigchld sigchld = Sigchld::Default)
    {
        int terminal = -1;
        EXPECT_EQ(::openpty(&m_master, &terminal, nullptr, nullptr, nullptr), 0);
        // As some users have it: a background group that writes to the terminal is stopped.
        termios settings {};
        ::tcgetattr(terminal, &settings);
        settings.c_lflag |= TOSTOP;
        ::tcsetattr(terminal, TCSANOW, &settings);
        int events[2], report[2];
        EXPECT_EQ(::pipe2(events, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(report, O_CLOEXEC), 0);
        m_shell = ::fork();
        if (m_shell == 0) {
            ::setsid();
            ::ioctl(terminal, TIOCSCTTY, 0);
            ::signal(SIGTTOU, SIG_IGN);
            pid_t job = ::fork();
            if (job == 0) {
                ::setpgid(0, 0);
                if (foreground == Foreground::Yes)
                    ::tcsetpgrp(terminal, ::getpid());
                ::signal(SIGTTOU, SIG_DFL);
                for (int fd : { 0, 1, 2 })
                    ::dup2(terminal, fd);
                rlimit no_core {};
                ::setrlimit(RLIMIT_CORE, &no_core);
                if (sigchld == Sigchld::Ignored)
                    ::signal(SIGCHLD, SIG_IGN);
                pid_t started_as = ::getpid();
                if (auto status = run_apart_from_terminal_job())
                    ::_exit(*status);
                if (::getpid() == started_as)
                    say(events[1], "same process\n");
                ::_exit(program(events[1]));
            }
            ::setpgid(job, job);
            if (foreground == Foreground::Yes)
                ::tcsetpgrp(terminal, job);
            int status = 0;
            ::waitpid(job, &status, 0);
            say(report[1], std::to_string(job) + " " + std::to_string(status));
            ::_exit(0);
        }
        ::close(terminal);
        ::close(events[1]);
        ::close(report[1]);
        m_events = events[0];
        m_report = report[0];
    }

    ~TerminalJob()
    {
        ::kill(m_shell, SIGKILL);
        ::waitpid(m_shell, nullptr, 0);
        for (int fd : { m_master, m_events, m_report })
            ::close(fd);
    }

    void type(const char* keys) { (void)!::write(m_master, keys, std::strlen(keys)); }

    // The next line the program reported, or "" when none came within 20 s.
    std::string next_event()
    {
        std::string line;
        char c = 0;
        while (wait_readable(m_events) && ::read(m_events, &c, 1) == 1 && c != '\n')
            line += c;
        return line;
    }

    // The launcher's pid and wait status, once it ended (pid 0 when it did not within 20 s).
    std::pair<pid_t, int> end()
    {
        char text[64] = {};
        if (!wait_readable(m_report) || ::read(m_report, text, sizeof text - 1) <= 0)
            return { 0, 0 };
        pid_t pid = 0;
        int status = 0;
        std::sscanf(text, "%d %d", &pid, &status);
        return { pid, status };
    }

private:
    static bool wait_readable(int fd)
    {
        pollfd p { fd, POLLIN, 0 };
        return ::poll(&p, 1, 20000) == 1;
    }

    int m_master = -1;
    int m_events = -1;
    int m_report = -1;
    pid_t m_shell = -1;
};

struct ProcessStat {
    char state = 0;
    pid_t parent = 0;
};

ProcessStat stat_of(pid_t pid)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
    FILE* f = std::fopen(path, "r");
    if (!f)
        return {};
    char text[512] = {};
    (void)!std::fread(text, 1, sizeof text - 1, f);
    std::fclose(f);
    ProcessStat stat;
    if (const char* end = std::strrchr(text, ')'))
        std::sscanf(end + 2, "%c %d", &stat.state, &stat.parent);
    return stat;
}

bool becomes(pid_t pid, char state)
{
    for (auto deadline = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < deadline;) {
        if (stat_of(pid).state == state)
            return true;
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

// The program's and its helper's pids from its first report.
std::pair<pid_t, pid_t> ready_pids(const std::string& ready)
{
    int program = 0, helper = 0;
    EXPECT_EQ(std::sscanf(ready.c_str(), "ready %d %d", &program, &helper), 2) << ready;
    return { program, helper };
}

TEST(TerminalJob, KeysReachOnlyTheProgramAndItsEndIsTheLaunchers)
{
    Program dies_by_default = [](int events) {
        say(events, "ready\n");
        for (;;)
            ::pause();
        return 0;
    };
    Program exits_7 = [](int events) {
        say(events, "ready\n");
        return 7;
    };
    struct Case {
        const char* name;
        Program program;
        const char* keys;
        const char* event; // what the program reported after the key, if it lived to
        int exit_code; // -1 when it ends by a signal
        int signal;
        Sigchld sigchld = Sigchld::Default;
    };
    for (const auto& c : { Case { "Ctrl+C, handled", orderly_program, "\x03", "got INT, helper ended by KILL", 0, 0 },
             Case { "Ctrl+\\, handled", orderly_program, "\x1c", "got QUIT, helper ended by KILL", 0, 0 },
             Case { "Ctrl+C, default action", dies_by_default, "\x03", nullptr, -1, SIGINT },
             Case { "Ctrl+\\, default action", dies_by_default, "\x1c", nullptr, -1, SIGQUIT },
             Case { "exit status", exits_7, "", nullptr, 7, 0 },
             Case { "exit status, SIGCHLD ignored", exits_7, "", nullptr, 7, 0, Sigchld::Ignored } }) {
        SCOPED_TRACE(c.name);
        TerminalJob job(c.program, Foreground::Yes, c.sigchld);
        std::string ready = job.next_event();
        ASSERT_EQ(ready.rfind("ready", 0), 0u) << ready;
        job.type(c.keys);
        if (c.event) {
            EXPECT_EQ(job.next_event(), c.event);
        }
        auto [launcher, status] = job.end();
        ASSERT_NE(launcher, 0) << "the launcher did not end";
        if (c.exit_code >= 0) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.exit_code) << status;
        } else {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal) << status;
            EXPECT_FALSE(WCOREDUMP(status)) << "the launcher wrote a core of its own";
        }
    }
}

TEST(TerminalJob, TheProgramRunsInPlaceWhenNotTheTerminalsForegroundJob)
{
    TerminalJob job([](int) { return 3; }, Foreground::No);
    EXPECT_EQ(job.next_event(), "same process");
    EXPECT_EQ(WEXITSTATUS(job.end().second), 3);
}

TEST(TerminalJob, CtrlZStopsTheProgramWithItsHelperAndContinuingResumesThem)
{
    TerminalJob job(orderly_program);
    auto [program, helper] = ready_pids(job.next_event());
    pid_t launcher = stat_of(program).parent;
    job.type("\x1a");
    for (pid_t pid : { launcher, program, helper })
        EXPECT_TRUE(becomes(pid, 'T')) << pid;
    // `fg` and `bg` continue the launcher's group; the launcher passes it on.
    ::kill(-launcher, SIGCONT);
    for (pid_t pid : { launcher, program, helper })
        EXPECT_TRUE(becomes(pid, 'S')) << pid;
    job.type("\x03");
    EXPECT_EQ(job.next_event(), "got INT, helper ended by KILL");
    EXPECT_EQ(WEXITSTATUS(job.end().second), 0);
}

TEST(TerminalJob, AKilledLauncherStopsTheProgramInOrder)
{
    TerminalJob job(orderly_program);
    auto [program, helper] = ready_pids(job.next_event());
    ::kill(stat_of(program).parent, SIGKILL);
    EXPECT_EQ(job.next_event(), "got TERM, helper ended by KILL");
}

TEST(TerminalJob, TheProgramWritesToTheTerminalUnderTostopAndReadsNothingFromIt)
{
    TerminalJob job([](int events) {
        bool wrote = ::write(STDOUT_FILENO, "hello\n", 6) == 6;
        char c = 0;
        say(events,
            std::string(wrote ? "wrote" : "write failed") + (::read(STDIN_FILENO, &c, 1) == 0 ? ", stdin at its end" : ", stdin read"));
        return 0;
    });
    job.type("typed ahead\n");
    EXPECT_EQ(job.next_event(), "wrote, stdin at its end");
    EXPECT_EQ(WEXITSTATUS(job.end().second), 0);
}

} // namespace
} // namespace mz::terminal
