// The launcher against a real pseudo-terminal: keys typed into it reach the program as signals the way
// they reach a shell's foreground job.
#include "platform/terminal/terminal.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <pty.h>
#include <optional>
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

enum class Foreground { No, Yes };
// What the shell left SIGCHLD at: an inherited SIG_IGN has the kernel reap children unseen.
enum class Sigchld { Default, Ignored };

// How the shell starts the job: terminal_job_program playing `part` (see there).
struct Start {
    std::string part;
    Foreground foreground = Foreground::Yes;
    Sigchld sigchld = Sigchld::Default;
    const char* mark = nullptr; // the program side's mark, as an outsider may set it
    std::string image = MZ_TERMINAL_JOB_PROGRAM;
};

// A miniature shell: a session of its own whose controlling terminal is a fresh pseudo-terminal, and a job
// in its foreground.
class TerminalJob {
public:
    explicit TerminalJob(const Start& start)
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
        std::string events_fd = std::to_string(events[1]);
        char* argv[] = { const_cast<char*>(start.image.c_str()), const_cast<char*>(start.part.c_str()), events_fd.data(), nullptr };
        m_shell = ::fork();
        if (m_shell == 0) {
            ::setsid();
            ::ioctl(terminal, TIOCSCTTY, 0);
            ::signal(SIGTTOU, SIG_IGN);
            pid_t job = ::fork();
            if (job == 0) {
                ::setpgid(0, 0);
                if (start.foreground == Foreground::Yes)
                    ::tcsetpgrp(terminal, ::getpid());
                ::signal(SIGTTOU, SIG_DFL);
                for (int fd : { 0, 1, 2 })
                    ::dup2(terminal, fd);
                ::fcntl(events[1], F_SETFD, 0);
                rlimit no_core {};
                ::setrlimit(RLIMIT_CORE, &no_core);
                if (start.sigchld == Sigchld::Ignored)
                    ::signal(SIGCHLD, SIG_IGN);
                if (start.mark)
                    ::setenv(kProgramSideMark, start.mark, 1);
                ::execv(argv[0], argv);
                ::_exit(126);
            }
            ::setpgid(job, job);
            if (start.foreground == Foreground::Yes)
                ::tcsetpgrp(terminal, job);
            say(report[1], std::to_string(job) + "\n");
            int status = 0;
            ::waitpid(job, &status, 0);
            say(report[1], std::to_string(status) + "\n");
            ::_exit(0);
        }
        ::close(terminal);
        ::close(events[1]);
        ::close(report[1]);
        m_events = events[0];
        m_report = report[0];
        m_job = std::atoi(read_line(m_report).c_str());
    }

    ~TerminalJob()
    {
        ::kill(m_shell, SIGKILL);
        ::waitpid(m_shell, nullptr, 0);
        for (int fd : { m_master, m_events, m_report })
            ::close(fd);
    }

    void type(const char* keys) { (void)!::write(m_master, keys, std::strlen(keys)); }

    // The job the shell started: the launcher, or the program when it runs in place.
    pid_t job() const { return m_job; }

    // The next line the program reported, or "" when none came within 20 s.
    std::string next_event() { return read_line(m_events); }

    // The job's wait status once it ended, or nothing when it did not within 20 s.
    std::optional<int> end()
    {
        std::string status = read_line(m_report);
        if (status.empty())
            return std::nullopt;
        return std::atoi(status.c_str());
    }

private:
    static void say(int fd, const std::string& text) { (void)!::write(fd, text.data(), text.size()); }

    static std::string read_line(int fd)
    {
        std::string line;
        char c = 0;
        pollfd p { fd, POLLIN, 0 };
        while (::poll(&p, 1, 20000) == 1 && ::read(fd, &c, 1) == 1 && c != '\n')
            line += c;
        return line;
    }

    int m_master = -1;
    int m_events = -1;
    int m_report = -1;
    pid_t m_shell = -1;
    pid_t m_job = 0;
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

// The program's pid, and its helper's when it has one, from its first report ("ready <pid> [<helper>]").
std::pair<pid_t, pid_t> ready_pids(const std::string& ready)
{
    int program = 0, helper = 0;
    EXPECT_GE(std::sscanf(ready.c_str(), "ready %d %d", &program, &helper), 1) << ready;
    return { program, helper };
}

TEST(TerminalJob, KeysReachOnlyTheProgramAndItsEndIsTheLaunchers)
{
    struct Case {
        const char* name;
        const char* part;
        const char* keys;
        const char* event; // what the program reported after the key, if it lived to
        int exit_code; // -1 when it ends by a signal
        int signal;
        Sigchld sigchld = Sigchld::Default;
    };
    for (const auto& c : { Case { "Ctrl+C, handled", "orderly", "\x03", "got INT, helper ended by KILL", 0, 0 },
             Case { "Ctrl+\\, handled", "orderly", "\x1c", "got QUIT, helper ended by KILL", 0, 0 },
             Case { "Ctrl+C, default action", "dies by default", "\x03", nullptr, -1, SIGINT },
             Case { "Ctrl+\\, default action", "dies by default", "\x1c", nullptr, -1, SIGQUIT },
             Case { "Ctrl+C while the program side starts", "interrupted while it starts", "",
                 "the Ctrl+C that came while it started: handled", 0, 0 },
             Case { "exit status", "exits 7", "", nullptr, 7, 0 },
             Case { "exit status, SIGCHLD ignored", "exits 7", "", nullptr, 7, 0, Sigchld::Ignored } }) {
        SCOPED_TRACE(c.name);
        TerminalJob job({ .part = c.part, .sigchld = c.sigchld });
        auto [program, helper] = ready_pids(job.next_event());
        EXPECT_NE(program, job.job()) << "the program runs in the terminal's job";
        job.type(c.keys);
        if (c.event) {
            EXPECT_EQ(job.next_event(), c.event);
        }
        auto status = job.end();
        ASSERT_TRUE(status) << "the launcher did not end";
        if (c.exit_code >= 0) {
            EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == c.exit_code) << *status;
        } else {
            EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == c.signal) << *status;
            EXPECT_FALSE(WCOREDUMP(*status)) << "the launcher wrote a core of its own";
        }
    }
}

// The program side is the program started anew, not a child that ran on from the fork: a lock that a thread
// started before main held at the fork is free once that thread lets it go, and the mark that says "program
// side" reaches nothing the program starts. Where the launch cannot or need not be made, the program runs in
// place, the terminal's job itself.
TEST(TerminalJob, TheProgramStartsAnewApartFromTheJobOrInPlace)
{
    char image_dir[] = "/tmp/terminal_job_XXXXXX";
    ASSERT_TRUE(::mkdtemp(image_dir));
    std::string copy = std::string(image_dir) + "/terminal_job_program";
    std::filesystem::copy_file(MZ_TERMINAL_JOB_PROGRAM, copy);
    struct Case {
        const char* name;
        Start start;
        bool apart;
        const char* event; // what the program reported after "ready"
        int exit_code;
    };
    for (const auto& c : {
             Case { "the terminal's foreground job", { .part = "reports its start" }, true,
                 "the early lock taken; mark not here, not in a child", 0 },
             Case { "the mark set by an outsider", { .part = "reports its start", .mark = "1" }, false,
                 "the early lock taken; mark not here, not in a child", 0 },
             Case { "not the foreground job", { .part = "exits 7", .foreground = Foreground::No }, false, nullptr, 7 },
             Case { "its image unlinked before the launch", { .part = "exits 7, its image gone", .image = copy }, false, nullptr, 7 },
         }) {
        SCOPED_TRACE(c.name);
        TerminalJob job(c.start);
        auto [program, helper] = ready_pids(job.next_event());
        EXPECT_EQ(program != job.job(), c.apart) << program << " in job " << job.job();
        if (c.event) {
            EXPECT_EQ(job.next_event(), c.event);
        }
        auto status = job.end();
        ASSERT_TRUE(status) << "the job did not end";
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == c.exit_code) << *status;
    }
    std::filesystem::remove_all(image_dir);
}

TEST(TerminalJob, CtrlZStopsTheProgramWithItsHelperAndContinuingResumesThem)
{
    TerminalJob job({ .part = "orderly" });
    auto [program, helper] = ready_pids(job.next_event());
    pid_t launcher = job.job();
    EXPECT_EQ(stat_of(program).parent, launcher);
    job.type("\x1a");
    for (pid_t pid : { launcher, program, helper })
        EXPECT_TRUE(becomes(pid, 'T')) << pid;
    // `fg` and `bg` continue the launcher's group; the launcher passes it on.
    ::kill(-launcher, SIGCONT);
    for (pid_t pid : { launcher, program, helper })
        EXPECT_TRUE(becomes(pid, 'S')) << pid;
    job.type("\x03");
    EXPECT_EQ(job.next_event(), "got INT, helper ended by KILL");
    EXPECT_EQ(job.end(), 0);
}

TEST(TerminalJob, AKilledLauncherStopsTheProgramInOrder)
{
    TerminalJob job({ .part = "orderly" });
    ready_pids(job.next_event());
    ::kill(job.job(), SIGKILL);
    EXPECT_EQ(job.next_event(), "got TERM, helper ended by KILL");
}

TEST(TerminalJob, TheProgramWritesToTheTerminalUnderTostopAndReadsNothingFromIt)
{
    TerminalJob job({ .part = "writes and reads the terminal" });
    job.type("typed ahead\n");
    EXPECT_EQ(job.next_event(), "wrote, stdin at its end");
    EXPECT_EQ(job.end(), 0);
}

} // namespace
} // namespace mz::terminal
