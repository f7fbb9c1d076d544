// The program's place in the job control of the terminal it was started from.
#pragma once

#include <optional>

namespace mz::terminal {

// A terminal sends its signals (Ctrl+C, Ctrl+\, hang-up) to the whole foreground process group. WebKit's
// helper processes share the program's group and die of them at once, before the program can stop them
// in order (a web process lost while it starts is fatal to WebKit).
//
// When this process is the foreground job of its controlling terminal, forks: the program goes on in the
// child, in a process group of its own, with /dev/null for a terminal stdin and SIGTTOU ignored (it writes to
// the terminal from a background group), and ends on SIGTERM when the launcher dies. The parent stays the
// terminal's job: it passes SIGINT, SIGTERM, SIGHUP and SIGQUIT on to the program's process only, stops
// and continues the program's group with its own Ctrl+Z and `fg`/`bg`, and ends as the program ended (its
// exit status, or the same signal).
//
// Returns nothing in the process that goes on to run the program (the only one when not started as a
// terminal's foreground job, and the one when the fork fails); the launcher returns the status for main to
// return. Call first thing in main, before any thread starts; the signal mask is kept as it was.
std::optional<int> run_apart_from_terminal_job();

} // namespace mz::terminal
