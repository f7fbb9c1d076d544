#include "lib/thread_priority.hpp"

#include "lib/native_log.hpp"
#include "platform/thread/thread.hpp"

#include <pthread.h>
#include <sched.h>

namespace mz {

void lower_thread_priority()
{
    if (!platform::lower_current_thread_priority())
        log_line("[thread-priority] SetThreadPriority(BELOW_NORMAL) failed");
    join_mmcss_capture_task();
}

void join_mmcss_capture_task()
{
    if (!platform::join_multimedia_capture_task())
        log_line("[thread-priority] MMCSS AvSetMmThreadCharacteristicsW(Capture) failed");
}

void step_off_cpu(int cpu)
{
    cpu_set_t allowed;
    if (cpu < 0 || cpu >= CPU_SETSIZE || ::pthread_getaffinity_np(::pthread_self(), sizeof allowed, &allowed) != 0
        || !CPU_ISSET(cpu, &allowed) || CPU_COUNT(&allowed) < 2)
        return;
    cpu_set_t elsewhere = allowed;
    CPU_CLR(cpu, &elsewhere);
    if (::pthread_setaffinity_np(::pthread_self(), sizeof elsewhere, &elsewhere) == 0)
        (void)::pthread_setaffinity_np(::pthread_self(), sizeof allowed, &allowed);
}

int current_cpu() { return ::sched_getcpu(); }

} // namespace mz
