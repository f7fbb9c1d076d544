#pragma once
// The program's one library operation: clears up after a crashed run, builds the application (window,
// web view, page server, command channel, media address, plugins, hooks) and runs the event loop.

namespace mz::shell {

// The process exit status: 0, or 101 when the application cannot be built or run (including no display).
int run(int argc, char** argv);

} // namespace mz::shell
