// Job control on Linux: /dev/tty, process groups, sigwaitinfo.
#include "platform/terminal/terminal.hpp"

#include <csignal>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace mz::terminal {
namespace {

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

sigset_t launcher_signals()
{
    sigset_t set;
    ::sigemptyset(&set);
    for (int signal : { SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP, SIGCONT, SIGCHLD })
        ::sigaddset(&set, signal);
    return set;
}

void become_the_program(pid_t launcher, const sigset_t& entry_mask, const struct sigaction& entry_sigchld)
{
    ::sigaction(SIGCHLD, &entry_sigchld, nullptr);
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
    ::pthread_sigmask(SIG_SETMASK, &entry_mask, nullptr);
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
    ::raise(signal);
    ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    return 128 + signal;
}

void stop_like_a_job(pid_t program)
{
    // NB: the whole group, WebKit's helpers included, as Ctrl+Z stopped them before the program had a group
    // of its own; the SIGCONT that resumes the launcher comes through the loop and resumes them.
    ::kill(-program, SIGSTOP);
    sigset_t only;
    ::sigemptyset(&only);
    ::sigaddset(&only, SIGTSTP);
    ::raise(SIGTSTP);
    ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr); // stops here until continued
    ::pthread_sigmask(SIG_BLOCK, &only, nullptr);
}

int forward_until_the_program_ends(pid_t program, const sigset_t& waited)
{
    for (;;) {
        siginfo_t info {};
        int signal = ::sigwaitinfo(&waited, &info);
        if (signal < 0)
            continue; // EINTR
        switch (signal) {
        case SIGCHLD: {
            int status = 0;
            if (::waitpid(program, &status, WNOHANG) != program)
                break;
            return WIFSIGNALED(status) ? end_like(WTERMSIG(status)) : WEXITSTATUS(status);
        }
        case SIGTSTP:
            stop_like_a_job(program);
            break;
        case SIGCONT:
            ::kill(-program, SIGCONT);
            break;
        default:
            // The program's own handler runs the orderly stop; its helpers hear nothing from the terminal.
            ::kill(program, signal);
        }
    }
}

} // namespace

std::optional<int> run_apart_from_terminal_job()
{
    if (!is_foreground_job())
        return std::nullopt;
    // Blocked before the fork, so nothing sent to the launcher is lost before it waits.
    sigset_t waited = launcher_signals();
    sigset_t entry_mask;
    ::pthread_sigmask(SIG_BLOCK, &waited, &entry_mask);
    // An inherited SIG_IGN would have the kernel reap the program unseen.
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    struct sigaction entry_sigchld {};
    ::sigaction(SIGCHLD, &default_action, &entry_sigchld);
    pid_t launcher = ::getpid();
    pid_t program = ::fork();
    if (program < 0) {
        ::sigaction(SIGCHLD, &entry_sigchld, nullptr);
        ::pthread_sigmask(SIG_SETMASK, &entry_mask, nullptr);
        return std::nullopt;
    }
    if (program == 0) {
        become_the_program(launcher, entry_mask, entry_sigchld);
        return std::nullopt;
    }
    ::setpgid(program, program); // both sides, whichever runs first
    return forward_until_the_program_ends(program, waited);
}

} // namespace mz::terminal
