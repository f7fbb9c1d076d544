// mirelo-zandit-desktop: the desktop shell of Mirelo Zandit.
#include "platform/desktop/desktop.hpp"
#include "platform/terminal/terminal.hpp"
#include "shell/shell.hpp"

#include <sys/resource.h>

int main(int argc, char** argv)
{
    // Started from a terminal, this process stays the terminal's job and the program runs anew in a child;
    // termination requests are held in whichever process runs the program.
    if (auto launcher_status = mz::terminal::run_apart_from_terminal_job(argv, mz::desktop::hold_termination_signals))
        return *launcher_status;
    // Every loopback server keeps its own connection cap far below the hard limit; the default soft
    // limit (often 1024, or less under a tight ulimit) would let one server's clients starve the other.
    if (rlimit limit {}; ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        (void)::setrlimit(RLIMIT_NOFILE, &limit);
    }
    return mz::shell::run(argc, argv);
}
