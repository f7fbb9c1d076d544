#include "platform/thread/thread.hpp"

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

std::expected<void, SysError> lower_current_thread_priority()
{
    // Below normal on Windows is two steps under normal; nice 4 is a comparable nudge here.
    auto tid = static_cast<id_t>(::syscall(SYS_gettid));
    if (::setpriority(PRIO_PROCESS, tid, 4) != 0)
        return std::unexpected(last_sys_error("setpriority"));
    return {};
}

std::expected<void, SysError> join_multimedia_capture_task()
{
    return {};
}

} // namespace mz::platform
