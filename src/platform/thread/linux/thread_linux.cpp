#include "platform/thread/thread.hpp"

#include <cerrno>
#include <pthread.h>
#include <string>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace mz::platform {

void set_current_thread_name(std::string_view name)
{
    std::string cut(name.substr(0, 15));
    pthread_setname_np(pthread_self(), cut.c_str());
}

std::uint64_t current_thread_id()
{
    return static_cast<std::uint64_t>(::syscall(SYS_gettid));
}

int current_thread_nice_level()
{
    // -1 is also a valid level: errno tells the two apart.
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(current_thread_id()));
    return errno == 0 ? nice : 0;
}

} // namespace mz::platform
