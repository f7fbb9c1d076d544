#pragma once
// The program's one library operation: clears up after a crashed run, builds the application (window,
// web view, page server, command channel, media address, plugins, hooks) and runs the event loop.
#include "shell/updater.hpp"

#include <optional>
#include <string>

namespace mz::shell {

// The process exit status: 0, or 101 when the application cannot be built or run (including no display).
int run(int argc, char** argv);

// What a test build of the program sets in place of its build settings: the version it answers and the
// feed its updates come from. The program itself always runs on its build settings.
struct RunSettings {
    std::optional<std::string> version;
    std::optional<UpdateFeed> update_feed;
};
int run(int argc, char** argv, RunSettings settings);

} // namespace mz::shell
