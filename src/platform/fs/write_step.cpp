#include "platform/fs/write_step.hpp"

namespace mz::platform {

namespace detail {
std::atomic<WriteStepHook> g_write_step_hook { nullptr };
}

void set_write_step_hook_for_test(WriteStepHook hook)
{
    detail::g_write_step_hook.store(hook, std::memory_order_relaxed);
}

const char* to_string(WriteStep step)
{
    switch (step) {
    case WriteStep::Opened: return "after open";
    case WriteStep::Wrote: return "after write";
    case WriteStep::BeforeSync: return "before fsync";
    case WriteStep::Synced: return "after fsync";
    case WriteStep::BeforeRename: return "before rename";
    case WriteStep::Renamed: return "after rename";
    case WriteStep::BeforeDirSync: return "before folder sync";
    case WriteStep::DirSynced: return "after folder sync";
    case WriteStep::BeforeRemove: return "before unlink";
    case WriteStep::Removed: return "after unlink";
    case WriteStep::Changed: return "after metadata change";
    }
    return "?";
}

} // namespace mz::platform
