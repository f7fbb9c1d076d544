// Job control on Linux: /dev/tty, process groups, signal handlers that pass signals on.
#include "platform/terminal/terminal.hpp"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace mz::terminal {
namespace {

constexpr int kPassedOn[] = { SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP, SIGCONT };

// The launcher's state for its handlers, which may run on any thread (a library's constructor starts one
// before main, and it blocks no signal).
std::atomic<pid_t> g_program { 0 };
std::atomic<bool> g_unsent[NSIG] {};

sigset_t passed_on_set()
{
    sigset_t set;
    ::sigemptyset(&set);
    for (int signal : kPassedOn)
        ::sigaddset(&set, signal);
    return set;
}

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

// Everything the child uses between the fork and the exec, made before the fork: in a process with threads
// only async-signal-safe calls are sound there (no allocation, no lock).
struct ProgramSideStart {
    std::string path;
    char** argv = nullptr;
    std::string mark = std::string(kProgramSideMark) + "=1";
    std::vector<char*> environment;
    std::string exec_failed;
    int null_stdin = -1; // /dev/null when stdin is a terminal
    pid_t launcher = ::getpid();
    struct sigaction entry_actions[NSIG] {};
};

// The program's image, or "" when there is none to execute (unlinked since it started).
std::string own_image()
{
    char path[PATH_MAX];
    ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0)
        return {};
    path[length] = '\0';
    return ::access(path, X_OK) == 0 ? std::string(path) : std::string();
}

void write_text(const char* text)
{
    (void)!::write(STDERR_FILENO, text, std::strlen(text));
}

// In the child, between the fork and the exec: async-signal-safe calls only.
[[noreturn]] void exec_program_side(const ProgramSideStart& start)
{
    // Ignored signals (a shell's SIGCHLD, nohup's SIGHUP) stay ignored across the exec, handled ones return
    // to their defaults; the passed-on ones stay blocked through it.
    for (int signal : kPassedOn)
        ::sigaction(signal, &start.entry_actions[signal], nullptr);
    ::sigaction(SIGCHLD, &start.entry_actions[SIGCHLD], nullptr);
    ::setpgid(0, 0);
    // Kept across the exec of a plain (not set-user-ID) program.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != start.launcher) // the launcher died before the line above
        ::kill(::getpid(), SIGTERM);
    // With the terminal's TOSTOP set, a background group's output would stop it; WebKit's helpers inherit this.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGTTOU, &ignore, nullptr);
    // A background group's read of the terminal would stop it too.
    if (start.null_stdin >= 0)
        ::dup2(start.null_stdin, STDIN_FILENO);
    ::execve(start.path.c_str(), start.argv, start.environment.data());
    int error = errno;
    char digits[16];
    char* end = digits + sizeof digits;
    *--end = '\0';
    do
        *--end = static_cast<char>('0' + error % 10);
    while ((error /= 10) > 0 && end > digits);
    write_text(start.exec_failed.c_str());
    write_text(end);
    write_text(")\n");
    ::_exit(kProgramSideExecFailed);
}

// No launch after all: the program's holders take over from the forwarding handlers, and what those noted
// meanwhile is sent again for them (or for the entry action where they hold none).
void run_in_place(const ProgramSideStart& start, void (*hold_signals)())
{
    hold_signals();
    for (int signal : kPassedOn) {
        struct sigaction current {};
        ::sigaction(signal, nullptr, &current);
        if (current.sa_handler == on_signal)
            ::sigaction(signal, &start.entry_actions[signal], nullptr);
    }
    ::sigaction(SIGCHLD, &start.entry_actions[SIGCHLD], nullptr);
    for (int signal : kPassedOn)
        if (g_unsent[signal].exchange(false))
            ::kill(::getpid(), signal);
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

std::optional<int> run_apart_from_terminal_job(char** argv, void (*hold_signals)())
{
    sigset_t passed_on = passed_on_set();
    if (::getenv(kProgramSideMark)) {
        ::unsetenv(kProgramSideMark);
        // Held by the launcher across the exec: the program's handlers take those that came meanwhile.
        hold_signals();
        ::pthread_sigmask(SIG_UNBLOCK, &passed_on, nullptr);
        return std::nullopt;
    }
    // From here every passed-on signal is noted: this thread holds them across the fork, so the program
    // side starts with them pending, and another thread that takes one notes it to pass it on later.
    ProgramSideStart start;
    sigset_t entry_mask;
    ::pthread_sigmask(SIG_BLOCK, &passed_on, &entry_mask);
    struct sigaction forward {};
    forward.sa_handler = on_signal;
    forward.sa_flags = SA_RESTART;
    ::sigemptyset(&forward.sa_mask);
    for (int signal : kPassedOn)
        ::sigaction(signal, &forward, &start.entry_actions[signal]);
    // An inherited SIG_IGN would have the kernel reap the program unseen.
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    ::sigaction(SIGCHLD, &default_action, &start.entry_actions[SIGCHLD]);

    pid_t program = -1;
    if (is_foreground_job())
        start.path = own_image();
    if (!start.path.empty()) {
        start.argv = argv;
        for (char** variable = environ; variable && *variable; ++variable)
            start.environment.push_back(*variable);
        start.environment.push_back(start.mark.data());
        start.environment.push_back(nullptr);
        start.exec_failed = std::string(argv[0] ? argv[0] : "") + ": could not start " + start.path
            + " apart from the terminal's job (execve errno ";
        if (::isatty(STDIN_FILENO))
            start.null_stdin = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        program = ::fork();
        if (program == 0)
            exec_program_side(start);
        if (start.null_stdin >= 0)
            ::close(start.null_stdin);
    }
    if (program < 0) {
        run_in_place(start, hold_signals);
        ::pthread_sigmask(SIG_SETMASK, &entry_mask, nullptr);
        return std::nullopt;
    }
    ::setpgid(program, program); // both sides, whichever runs first (this one fails once the child has executed)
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
