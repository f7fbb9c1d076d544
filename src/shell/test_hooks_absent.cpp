// The installed program's test hooks: none. No environment variable drives the window or answers a
// dialog.
#include "shell/test_hooks.hpp"

namespace mz::shell {

bool automation_requested()
{
    return false;
}

std::optional<std::optional<std::string>> scripted_dialog_answer()
{
    return std::nullopt;
}

} // namespace mz::shell
