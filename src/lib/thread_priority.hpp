#pragma once
// Scheduling for the capture, encoding, mux and raw-input threads. Failures are logged, never returned.
#include "platform/thread/thread.hpp"

#include <atomic>

namespace mz {

// The nice level asked of the broker for these threads: enough to keep frames coming beside a game and
// other busy work at normal priority, not realtime (an encode burst must never freeze the desktop).
inline constexpr int kCaptureTaskNiceLevel = -10;

// Windows pairs below-normal priority with the multimedia "Capture" task, which lifts the thread. Here
// the broker's lift stands for the pair; without it the thread keeps its normal priority instead of
// dropping under the game. Then join_mmcss_capture_task().
void lower_thread_priority();

// Asks the realtime broker to lift the calling thread to kCaptureTaskNiceLevel (or the broker's floor,
// when that is higher). The first failure in the process is logged; later ones are not.
void join_mmcss_capture_task();

// The same against a given broker; `failure_logged` is the once-only flag of the log line.
void join_mmcss_capture_task(platform::RealtimeBroker& broker, std::atomic<bool>& failure_logged);

} // namespace mz
