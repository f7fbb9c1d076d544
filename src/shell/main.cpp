// mirelo-zandit-desktop: the desktop shell of Mirelo Zandit.
#include "shell/shell.hpp"

#include <sys/resource.h>

int main(int argc, char** argv)
{
    // Every loopback server keeps its own connection cap far below the hard limit; the default soft
    // limit (often 1024, or less under a tight ulimit) would let one server's clients starve the other.
    if (rlimit limit {}; ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        (void)::setrlimit(RLIMIT_NOFILE, &limit);
    }
    return mz::shell::run(argc, argv);
}
