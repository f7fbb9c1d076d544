// The program's place in the job control of the terminal it was started from.
#pragma once

#include <optional>

namespace mz::terminal {

// Put into the environment of the program side by the launcher (see run_apart_from_terminal_job).
inline constexpr char kProgramSideMark[] = "MZ_TERMINAL_PROGRAM_SIDE";

// The launcher's status when the program side could not be executed (the child says why on stderr).
inline constexpr int kProgramSideExecFailed = 127;

// A terminal sends its signals (Ctrl+C, Ctrl+\, hang-up) to the whole foreground process group. WebKit's
// helper processes share the program's group and die of them at once, before the program can stop them
// in order (a web process lost while it starts is fatal to WebKit).
//
// When this process is the foreground job of its controlling terminal, it stays the terminal's job as the
// launcher and starts the program side in a child: forked, and executed anew from /proc/self/exe with the
// same argv and kProgramSideMark added to its environment. NB: executed, not run on from the fork: a
// library's constructor starts a thread before main, and a lock that thread held at the fork stays held for
// ever in a child that runs on (WebKit's start then spun in its allocator's lock). The child does only
// async-signal-safe calls until the exec: everything it uses is made before the fork. The program side runs
// in a process group of its own, with /dev/null for a terminal stdin and SIGTTOU ignored (it writes to the
// terminal from a background group), and ends on SIGTERM when the launcher dies. The launcher passes SIGINT,
// SIGTERM, SIGHUP and SIGQUIT on to the program side's process only, stops and continues its group with its
// own Ctrl+Z and `fg`/`bg`, and ends as the program side ended (its exit status, or the same signal). The
// signals passed on are held across the fork and the exec, so those that came meanwhile reach the program
// side pending, once its main has come here again.
//
// In a process whose environment has kProgramSideMark (the program side, or a process an outsider started
// with it, for whom it means only "don't launch again"; nothing else is read from it): removes the mark, so
// nothing the program starts inherits it, calls `hold_signals`, unblocks the signals passed on and returns
// nothing.
//
// `hold_signals` installs the program's own handlers that hold termination requests while it starts; it is
// called in whichever process goes on to run the program, before the passed-on signals that came during
// the launch reach it (in the launcher they are passed on instead, so none is held where the program will
// not run). Returns nothing in the process that goes on to run the program (the only one when not started as
// a terminal's foreground job, and this one when the launch cannot be made: no /proc/self/exe to execute,
// or the fork failed); the launcher returns the status for main to return, with the signal mask as it was.
// `argv` is main's, null-terminated. Call first thing in main, in place of `hold_signals`: the program side
// runs main again from its start.
std::optional<int> run_apart_from_terminal_job(char** argv, void (*hold_signals)());

} // namespace mz::terminal
