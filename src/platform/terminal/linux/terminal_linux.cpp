// Job control on Linux: /dev/tty, process groups, signal handlers that pass signals on.
#include "platform/terminal/terminal.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace mz::terminal {
namespace {

constexpr int kPassedOn[] = { SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP, SIGCONT };

// The launcher's state for its handlers, which may run on any thread (a library's constructor starts one
// before main, and it blocks no signal).
std::atomic<pid_t> g_program { 0 };
std::atomic<bool> g_unsent[NSIG] {};

bool is_foreground_job()
{
    // /dev/tty is the controlling terminal whatever the standard streams were redirected to.
    int tty = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (tty < 0)
        return false;
    bool foreground = ::tcgetpgrp(tty) == ::getpgrp();
    ::close(tty);
    return foreground;
}

void pass_on(int signal, pid_t program)
{
    if (signal == SIGTSTP) {
        // NB: the whole group, WebKit's helpers included, as Ctrl+Z stopped them before the program had a
        // group of its own; then the launcher itself, so the shell sees its job stopped.
        ::kill(-program, SIGSTOP);
        ::kill(::getpid(), SIGSTOP);
    } else if (signal == SIGCONT) {
        ::kill(-program, SIGCONT);
    } else {
        // The program's own handler runs the orderly stop; its helpers hear nothing from the terminal.
        ::kill(program, signal);
    }
}

// Each signal is passed on once, by whoever takes its note first: the handler, or the launcher right after
// the fork for one that came before the program's pid was known.
void send_unsent(int signal)
{
    pid_t program = g_program.load();
    if (program > 0 && g_unsent[signal].exchange(false))
        pass_on(signal, program);
}

void on_signal(int signal)
{
    int saved_errno = errno;
    g_unsent[signal].store(true);
    send_unsent(signal);
    errno = saved_errno;
}

void become_the_program(pid_t launcher)
{
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != launcher) // the launcher died before the line above
        ::kill(::getpid(), SIGTERM);
    // With the terminal's TOSTOP set, a background group's output would stop it; WebKit's helpers inherit this.
    ::signal(SIGTTOU, SIG_IGN);
    // A background group's read of the terminal would stop it too.
    if (::isatty(STDIN_FILENO)) {
        int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (null >= 0) {
            ::dup2(null, STDIN_FILENO);
            ::close(null);
        }
    }
}

// Ends the launcher by the signal that ended the program, so the shell reports it (and a script's Ctrl+C
// handling sees it) as it would have for the program itself.
int end_like(int signal)
{
    // The program's core file, if it wrote one, is the one worth keeping.
    rlimit no_core {};
    ::setrlimit(RLIMIT_CORE, &no_core);
    ::signal(signal, SIG_DFL);
    sigset_t only;
    ::sigemptyset(&only);
    ::sigaddset(&only, signal);
    ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(signal);
    return 128 + signal;
}

} // namespace

std::optional<int> run_apart_from_terminal_job()
{
    if (!is_foreground_job())
        return std::nullopt;
    // This thread holds the signals across the fork, so the program starts with them pending, not handled
    // by the launcher's handlers; another thread may take one meanwhile, and notes it for later.
    sigset_t passed_on;
    ::sigemptyset(&passed_on);
    for (int signal : kPassedOn)
        ::sigaddset(&passed_on, signal);
    sigset_t entry_mask;
    ::pthread_sigmask(SIG_BLOCK, &passed_on, &entry_mask);
    struct sigaction entry_actions[NSIG] {};
    struct sigaction forward {};
    forward.sa_handler = on_signal;
    forward.sa_flags = SA_RESTART;
    ::sigemptyset(&forward.sa_mask);
    for (int signal : kPassedOn)
        ::sigaction(signal, &forward, &entry_actions[signal]);
    // An inherited SIG_IGN would have the kernel reap the program unseen.
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    ::sigaction(SIGCHLD, &default_action, &entry_actions[SIGCHLD]);

    pid_t launcher = ::getpid();
    pid_t program = ::fork();
    if (program <= 0) {
        for (int signal : kPassedOn)
            ::sigaction(signal, &entry_actions[signal], nullptr);
        ::sigaction(SIGCHLD, &entry_actions[SIGCHLD], nullptr);
        if (program == 0)
            become_the_program(launcher);
        ::pthread_sigmask(SIG_SETMASK, &entry_mask, nullptr);
        return std::nullopt; // the program, or this process when the fork failed
    }
    ::setpgid(program, program); // both sides, whichever runs first
    g_program.store(program);
    for (int signal : kPassedOn)
        send_unsent(signal);
    ::pthread_sigmask(SIG_SETMASK, &entry_mask, nullptr);
    for (;;) {
        int status = 0;
        pid_t ended = ::waitpid(program, &status, 0);
        if (ended < 0 && errno == EINTR)
            continue;
        if (ended != program)
            return 1;
        return WIFSIGNALED(status) ? end_like(WTERMSIG(status)) : WEXITSTATUS(status);
    }
}

} // namespace mz::terminal
