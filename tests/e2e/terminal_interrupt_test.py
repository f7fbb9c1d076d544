#!/usr/bin/env python3
"""Ctrl+C in the terminal the program was started from, pressed while WebKit starts its helpers and once
the window is shown: the program stops in order, ends with its orderly status and leaves nothing behind.

The program runs as the foreground job of a pseudo-terminal, started by a small job-control shell, and
Ctrl+C is typed into the terminal, so the line discipline sends SIGINT to the foreground group exactly as
a user's key press does.

usage: terminal_interrupt_test.py <mirelo-zandit-desktop>
"""

import json
import os
import signal
import subprocess
import sys
import threading
import time
import unittest

import mz_e2e as e2e

e2e.program_path()  # takes the program off the command line before unittest reads it

# A shell in miniature: a session of its own with the terminal as its controlling terminal, the program in a
# new process group made the terminal's foreground group, and its status written back as JSON.
SHELL = r"""
import fcntl, json, os, signal, sys, termios
terminal = int(sys.argv[1])
os.setsid()
fcntl.ioctl(terminal, termios.TIOCSCTTY, 0)
# A Ctrl+C before the exec ends the job, as in a shell. Reset before the fork: Python's own handler would
# only note it, and the child's first Python code (the fork hooks) drops the KeyboardInterrupt, so the job
# went on to run the program without the Ctrl+C the terminal had echoed.
signal.signal(signal.SIGINT, signal.SIG_DFL)
pid = os.fork()
if pid == 0:
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    signal.signal(signal.SIGTTOU, signal.SIG_IGN)
    os.setpgid(0, 0)
    os.tcsetpgrp(terminal, os.getpid())
    signal.signal(signal.SIGTTOU, signal.SIG_DFL)
    for fd in (0, 1, 2):
        os.dup2(terminal, fd)
    os.execv(sys.argv[2], sys.argv[2:])
signal.signal(signal.SIGTTOU, signal.SIG_IGN)
try:
    os.setpgid(pid, pid)
except OSError:
    pass
os.tcsetpgrp(terminal, pid)
print(pid, flush=True)
_, status = os.waitpid(pid, 0)
print(json.dumps({"exit": os.waitstatus_to_exitcode(status), "core": os.WCOREDUMP(status)}), flush=True)
"""

# What WebKit prints when a helper it is starting dies under it, and GLib's warnings of a broken stop.
LINK = "mirelozandit://open?scene=home"
FAULT_MARKS = ("readPIDFromPeer", "CRITICAL", "Unexpected short read")
# A stop after Ctrl+C takes a few seconds (under 10 s held to one core's worth of CPU time); a job still
# running after this has hung. With a case's other waits one hang costs under a minute, and its report is
# printed at once, well inside ctest's limit for the test.
STOP_S = 30
# The window and the companions show within 10 s held to one core.
SHOW_S = 60


def main_began(pid):
    """Whether the program's main has begun: it catches SIGINT from its first line (the shell's Python, before
    the exec, catches it too)."""
    try:
        with open("/proc/%d/comm" % pid) as f:
            if not f.read().startswith("mirelo-zandit"):
                return False
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("SigCgt:"):
                    return bool(int(line.split()[1], 16) & (1 << (signal.SIGINT - 1)))
    except OSError:
        pass
    return False


class TerminalRun:
    """One run of the program as the foreground job of a fresh pseudo-terminal; keeps everything the
    terminal shows."""

    def __init__(self, stage, args=(), first_instance=None):
        self.stage = stage
        master, terminal = os.openpty()
        self.master = master
        self.output = bytearray()
        self.shell = subprocess.Popen([sys.executable, "-c", SHELL, str(terminal), stage.program] + list(args),
                                      env=stage.env(), pass_fds=(terminal,), stdin=subprocess.DEVNULL,
                                      stdout=subprocess.PIPE, text=True)
        os.close(terminal)
        self.first_instance = first_instance
        if not first_instance:
            stage.process = self.shell  # closed with the stage if the run goes wrong
        self.started_at = time.monotonic()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        self.pid = int(self.shell.stdout.readline())

    def _read(self):
        while True:
            try:
                chunk = os.read(self.master, 65536)
            except OSError:  # EIO once the last process holding the terminal is gone
                return
            if not chunk:
                return
            self.output += chunk

    def press_ctrl_c_at(self, seconds_after_launch, after_main=False):
        """Types Ctrl+C `seconds_after_launch` after the launch, or after the program's main began; returns
        whether main had begun by then (before that the loader is still mapping libraries, and SIGINT ends the
        process at once)."""
        if after_main:
            e2e.wait_for(lambda: main_began(self.pid), 10, step=0.002)
            time.sleep(seconds_after_launch)
        else:
            time.sleep(max(0.0, self.started_at + seconds_after_launch - time.monotonic()))
        began = main_began(self.pid)
        os.write(self.master, b"\x03")
        return began

    def window_shown(self, timeout):
        def shown():
            pids = [self.pid] + e2e.descendants(self.pid)
            return any(e2e.viewable(w) for pid in pids for w in e2e.x_windows(pid))
        return e2e.wait_for(shown, timeout, step=0.2)

    def finish(self, timeout):
        """(status, terminal text, leftovers): status is the program's exit code (negative: the signal that
        ended it), with "core" when it dumped one, or None when it did not end in time."""
        line = None
        try:
            line, _ = self.shell.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            self._end_hung_job()
        status = json.loads(line) if line else None
        # WebKit's helpers end a moment after the program, once their connections close.
        e2e.wait_for(lambda: not self._left(), 15)
        left = [(pid, "%s %s %s" % (e2e.cmdline(pid), e2e.proc_stat(pid), e2e.wait_channel(pid))) for pid in self._left()]
        self._reader.join(timeout=5)
        os.close(self.master)
        return status, self.output.decode(errors="replace"), left

    def _end_hung_job(self):
        """Kills a job that did not end, with everything it started, so that the next case starts clean and
        reports its own faults only. All are stopped first: none may start or reap another meanwhile. What
        each was doing goes into the terminal text the failure shows, and is printed at once: the failure
        itself is shown only once the whole test has run."""
        stopped = []
        report = ["", "[test] the job did not end; the program's threads:"]
        for pid in [self.pid] + e2e.descendants(self.pid):
            if e2e.cmdline(pid).startswith(self.stage.program):
                report += ["[test] %d: %s" % (pid, line) for line in e2e.thread_stacks(pid)]
        report.append("[test] its processes (pid, (state, ppid, pgid), kernel wait, command):")
        while True:
            found = [pid for pid in [self.pid] + e2e.descendants(self.pid) if pid not in stopped]
            if not found:
                break
            report += ["[test] " + line for line in e2e.process_lines(found)]
            for pid in found:
                try:
                    os.kill(pid, signal.SIGSTOP)
                except ProcessLookupError:
                    pass
            stopped += found
        for pid in stopped:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self.shell.kill()
        self.shell.communicate()
        # Whole: the failure's message keeps only the text's end, and a main thread's innermost frames come first.
        sys.stderr.write("\n[test] the terminal's last lines:\n%s\n%s\n" % (self.output.decode(errors="replace")[-3000:],
                                                                        "\n".join(report)))
        sys.stderr.flush()
        self.output += "\n".join(report).encode() + b"\n"

    def _left(self):
        return [pid for pid in self.stage.leftovers() if pid != self.shell.pid]


def run_once(stage, delay=None, after_shown=False, after_main=False):
    for name in os.listdir(stage.records):  # the companions' records of earlier runs
        os.remove(os.path.join(stage.records, name))
    run = TerminalRun(stage)
    shown = companions = None
    if after_shown:
        shown = run.window_shown(SHOW_S)
        # The window may show before the companions start (the supervisor pauses before its first start):
        # Ctrl+C then, and the stop has nothing of theirs to stop.
        companions = stage.companions(SHOW_S) if shown else None
        os.write(run.master, b"\x03")
        began = True
    else:
        began = run.press_ctrl_c_at(delay, after_main)
    status, text, left = run.finish(STOP_S)
    return {"delay": delay, "after_main": after_main, "began": began, "shown": shown, "companions": companions,
            "status": status, "text": text, "left": left}


def faults(result):
    """What is wrong with one run; empty for an orderly stop (exit status 0), or for a Ctrl+C so early that
    the program's code had not begun to run (it ends by SIGINT before it has started anything)."""
    found = []
    status = result["status"]
    orderly = [0] if result["began"] else [0, -signal.SIGINT]
    if status is None:
        found.append("did not end in time")
    elif status["exit"] not in orderly or status["core"]:
        found.append("status %s" % status)
    found += [line for line in result["text"].splitlines() if any(mark in line for mark in FAULT_MARKS)]
    found += ["left running: %s %s" % item for item in result["left"]]
    return found


class CtrlCInTheTerminal(unittest.TestCase):
    # While GTK and the application start (just after main begins), and while WebKit starts its network and
    # web processes (the sandbox first): about 0.3-1.2 s after launch on an idle machine, later on a loaded one.
    # At once after the launch, the job has mostly not reached the program's main yet: it ends by the signal.
    AFTER_MAIN = (0.0, 0.03, 0.1)
    AFTER_LAUNCH = (0.0, 0.2, 0.4, 0.5, 0.6, 0.7, 0.8, 1.0, 1.3, 1.7, 2.0)

    @classmethod
    def setUpClass(cls):
        cls.stage = e2e.Stage(e2e._first_program, "ctrl-c")

    @classmethod
    def tearDownClass(cls):
        cls.stage.close()

    def test_ctrl_c_while_webkit_starts_stops_the_program_in_order(self):
        for after_main, delays in ((True, self.AFTER_MAIN), (False, self.AFTER_LAUNCH)):
            for delay in delays:
                with self.subTest(delay=delay, after_main=after_main):
                    result = run_once(self.stage, delay, after_main=after_main)
                    self.assertEqual(faults(result), [], result["text"][-3000:])

    def test_ctrl_c_once_the_window_is_shown_stops_the_program_in_order(self):
        result = run_once(self.stage, after_shown=True)
        self.assertTrue(result["shown"], "the window was never shown\n" + result["text"][-3000:])
        self.assertEqual(faults(result), [], result["text"][-3000:])
        # The stop sequence ran: the companions, started before Ctrl+C, were stopped by the program.
        self.assertIsNotNone(result["companions"], "the stand-in companions never started")
        for record in result["companions"].values():
            self.assertFalse(e2e.alive(record["pid"]), record["role"])

    def test_a_second_launch_from_the_terminal_hands_over_its_link_and_exits_0(self):
        first = self.stage.start()
        try:
            self.assertIsNotNone(self.stage.main_window(SHOW_S), "the first instance showed no window; its logs end:\n"
                                 + self.stage.all_log_text()[-3000:])
            second = TerminalRun(self.stage, [LINK], first_instance=first)
            status, text, left = second.finish(STOP_S)
            self.assertEqual(status, {"exit": 0, "core": False}, text)
            self.assertEqual(left, [])
            self.assertTrue(e2e.wait_for(lambda: "deep-link: source=secondary-instance scene=home ticket=false dc=false"
                                         in self.stage.log_messages(), 15), text)
        finally:
            self.assertEqual(self.stage.terminate(STOP_S), 0, self.stage.all_log_text()[-3000:])


if __name__ == "__main__":
    if os.environ.get("MZ_CTRLC_SWEEP"):
        # Outcomes per delay after launch, for looking at the race by hand: MZ_CTRLC_SWEEP="0.2,0.6,1.0:5".
        delays, _, rounds = os.environ["MZ_CTRLC_SWEEP"].partition(":")
        with e2e.Stage(e2e._first_program, "ctrl-c-sweep") as stage:
            for delay in [float(d) for d in delays.split(",")]:
                for _ in range(int(rounds or 1)):
                    result = run_once(stage, delay)
                    print(delay, result["began"], result["status"], faults(result), flush=True)
        sys.exit(0)
    unittest.main()
