#pragma once
// Test seam: the Linux file layer (FileOps, StorageFs and the native log) announces every step of a
// write here, so a crash test can end the process between any two steps. No hook is set in the
// program; an announcement then costs one relaxed load.
#include <atomic>
#include <cstdint>

namespace mz::platform {

enum class WriteStep : std::uint8_t {
    Opened, // a file opened for writing
    Wrote, // one write (or copy) call returned
    BeforeSync, // fsync of a file
    Synced,
    BeforeRename, // rename over or beside a target
    Renamed,
    BeforeDirSync, // fsync of a folder, or syncfs of a file system
    DirSynced,
    BeforeRemove, // unlink of a file
    Removed,
    Changed, // a time stamp set, a link or a folder created or removed
};

const char* to_string(WriteStep step);

using WriteStepHook = void (*)(WriteStep step);

// Sets (or, with nullptr, clears) the hook for the whole process.
void set_write_step_hook_for_test(WriteStepHook hook);

namespace detail {
extern std::atomic<WriteStepHook> g_write_step_hook;
}

inline void announce_write_step(WriteStep step)
{
    if (auto hook = detail::g_write_step_hook.load(std::memory_order_relaxed))
        hook(step);
}

} // namespace mz::platform
