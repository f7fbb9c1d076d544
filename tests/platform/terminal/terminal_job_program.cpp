// A program that starts as the desktop's main does, run_apart_from_terminal_job() first, and then plays the
// part a test names, reporting to the test on a pipe.
//
// usage: terminal_job_program <part> <events fd>
#include "platform/terminal/terminal.hpp"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// As a library's constructor in the desktop program: a thread started before main, here holding a lock from
// before the launch until main lets it go.
struct EarlyThread {
    std::timed_mutex lock;
    std::atomic<bool> holding { false };
    std::atomic<bool> let_go { false };

    EarlyThread()
    {
        std::thread([this] {
            lock.lock();
            holding = true;
            holding.notify_one();
            let_go.wait(false);
            lock.unlock();
        }).detach();
        holding.wait(false);
    }
} g_early_thread;

// The part named on the command line, read before main.
std::string part_of_this_start()
{
    FILE* f = std::fopen("/proc/self/cmdline", "r");
    if (!f)
        return {};
    char text[4096] = {};
    size_t length = std::fread(text, 1, sizeof text - 1, f);
    std::fclose(f);
    size_t first_end = std::strlen(text);
    return first_end < length ? std::string(text + first_end + 1) : std::string();
}

// A Ctrl+C that comes while the program side starts: the launcher is sent SIGINT, as a terminal sends it
// to its job, and passes it on; this waits until it has come.
struct CtrlCWhileStarting {
    CtrlCWhileStarting()
    {
        if (!std::getenv(mz::terminal::kProgramSideMark) || part_of_this_start() != "interrupted while it starts")
            return;
        ::kill(::getppid(), SIGINT);
        sigset_t pending;
        for (auto deadline = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < deadline;) {
            if (::sigpending(&pending) == 0 && ::sigismember(&pending, SIGINT))
                return;
            std::this_thread::sleep_for(1ms);
        }
    }
} g_ctrl_c_while_starting;

int g_events = -1;

void say(const std::string& text)
{
    (void)!::write(g_events, text.data(), text.size());
}

std::string ready()
{
    return "ready " + std::to_string(::getpid());
}

volatile sig_atomic_t g_signal = 0;

// A handler for the termination signals, a helper in its process group as WebKit's are, and an orderly end
// that reports which signal came and how the helper fared.
int orderly()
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
    say(ready() + " " + std::to_string(helper) + "\n");
    while (!g_signal)
        ::sigsuspend(&waiting);
    ::kill(helper, SIGKILL);
    int status = 0;
    ::waitpid(helper, &status, 0);
    say(std::string("got ") + sigabbrev_np(g_signal) + ", helper ended by " + sigabbrev_np(WTERMSIG(status)) + "\n");
    return 0;
}

int dies_by_default()
{
    say(ready() + "\n");
    for (;;)
        ::pause();
}

int exits_7()
{
    say(ready() + "\n");
    return 7;
}

int writes_and_reads_the_terminal()
{
    bool wrote = ::write(STDOUT_FILENO, "hello\n", 6) == 6;
    char c = 0;
    say(std::string(wrote ? "wrote" : "write failed") + (::read(STDIN_FILENO, &c, 1) == 0 ? ", stdin at its end" : ", stdin read")
        + "\n");
    return 0;
}

bool has_mark(FILE* environment)
{
    std::string entry = std::string(mz::terminal::kProgramSideMark) + "=";
    char line[4096];
    bool found = false;
    while (std::fgets(line, sizeof line, environment))
        found = found || std::strncmp(line, entry.c_str(), entry.size()) == 0;
    return found;
}

// Whether this is an image started anew: the early thread's lock is free once it lets it go (in a child
// that ran on from the fork, the thread that holds it does not exist); and whether the mark reached this
// process's environment or a child's.
int reports_its_start()
{
    g_early_thread.let_go = true;
    g_early_thread.let_go.notify_one();
    bool taken = g_early_thread.lock.try_lock_for(10s);
    FILE* child = ::popen("env", "r");
    bool child_has_mark = child && has_mark(child);
    if (child)
        ::pclose(child);
    say(ready() + "\n" + (taken ? "the early lock taken" : "the early lock still held") + "; mark "
        + (std::getenv(mz::terminal::kProgramSideMark) ? "here" : "not here") + ", " + (child_has_mark ? "in" : "not in")
        + " a child\n");
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3)
        return 2;
    std::string part = argv[1];
    g_events = std::atoi(argv[2]);
    if (part == "exits 7, its image gone")
        ::unlink(argv[0]);
    // As the desktop's main holds the termination signals while it starts.
    auto hold_sigint = [] { ::signal(SIGINT, [](int signal) { g_signal = signal; }); };
    auto hold_nothing = [] { };
    if (auto status = mz::terminal::run_apart_from_terminal_job(argv,
            part == "interrupted while it starts" ? +hold_sigint : +hold_nothing))
        return *status;
    if (part == "orderly")
        return orderly();
    if (part == "dies by default")
        return dies_by_default();
    if (part == "exits 7" || part == "exits 7, its image gone")
        return exits_7();
    if (part == "interrupted while it starts") {
        say(ready() + "\n" + (g_signal == SIGINT ? "the Ctrl+C that came while it started: handled" : "no Ctrl+C came") + "\n");
        return 0;
    }
    if (part == "writes and reads the terminal")
        return writes_and_reads_the_terminal();
    if (part == "reports its start")
        return reports_its_start();
    return 2;
}
