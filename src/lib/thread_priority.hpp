#pragma once
// Scheduling for the capture, encoding, mux and raw-input threads. Failures are logged, never returned.

namespace mz {

// Below-normal priority for the calling thread, then join_mmcss_capture_task().
void lower_thread_priority();

// Registers the calling thread with the multimedia "Capture" task; a no-op on Linux.
void join_mmcss_capture_task();

} // namespace mz
