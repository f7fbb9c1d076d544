#pragma once
// Scheduling facilities for the calling thread.
#include "platform/fs/sys_error.hpp"

#include <expected>
#include <string_view>

namespace mz::platform {

// Names the calling thread; the kernel keeps at most 15 bytes, so longer names are cut there.
void set_current_thread_name(std::string_view name);

// Lowers the calling thread's scheduling priority (setpriority on the thread id, nice +1... +4).
std::expected<void, SysError> lower_current_thread_priority();

// The multimedia scheduler task "Capture" has no Linux counterpart: a named no-op that always succeeds.
std::expected<void, SysError> join_multimedia_capture_task();

} // namespace mz::platform
