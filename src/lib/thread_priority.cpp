#include "lib/thread_priority.hpp"

#include "lib/native_log.hpp"

#include <algorithm>

namespace mz {

void lower_thread_priority()
{
    join_mmcss_capture_task();
}

void join_mmcss_capture_task()
{
    static std::atomic<bool> failure_logged { false };
    join_mmcss_capture_task(platform::system_realtime_broker(), failure_logged);
}

void join_mmcss_capture_task(platform::RealtimeBroker& broker, std::atomic<bool>& failure_logged)
{
    auto floor = broker.min_nice_level();
    auto lifted = floor ? broker.make_thread_high_priority(platform::current_thread_id(), std::max(kCaptureTaskNiceLevel, *floor))
                        : std::expected<void, std::string>(std::unexpected(floor.error()));
    // Every capture start asks again; one line says the broker is missing, not one per start.
    if (!lifted && !failure_logged.exchange(true))
        log_line("[thread-priority] MMCSS AvSetMmThreadCharacteristicsW(Capture) failed");
}

} // namespace mz
