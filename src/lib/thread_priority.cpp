#include "lib/thread_priority.hpp"

#include "lib/native_log.hpp"
#include "platform/thread/thread.hpp"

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

} // namespace mz
