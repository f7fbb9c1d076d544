#pragma once
// Scheduling for the capture, encoding, mux and raw-input threads. Failures are logged, never returned.

namespace mz {

// Below-normal priority for the calling thread, then join_mmcss_capture_task().
void lower_thread_priority();

// Registers the calling thread with the multimedia "Capture" task; a no-op on Linux.
void join_mmcss_capture_task();

// A new thread starts on its parent's CPU, and the scheduler may leave two busy threads sharing it for
// tens of milliseconds. Moves the calling thread off `cpu` once (when another CPU is allowed), then lets
// the scheduler place it freely again. For a helper thread that should work beside its parent.
void step_off_cpu(int cpu);

// The CPU the calling thread runs on, or -1.
int current_cpu();

} // namespace mz
