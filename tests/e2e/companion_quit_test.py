#!/usr/bin/env python3
"""Quitting the program while a companion program is still starting: a companion that never reports
ready and ignores both the end of its input and SIGTERM must not outlive the program, whichever moment
of the readiness wait (of the first start or of a restart) the user quits in. Each moment is one run of
the real program; the process table is read after it has ended.

usage: companion_quit_test.py <mirelo-zandit-desktop>
"""

import os
import time
import unittest

import mz_e2e as e2e

e2e.program_path()  # takes the program off the command line before unittest reads it

# (what waits, seconds into its readiness wait when the user quits, the stand-ins' settings)
MOMENTS = [
    ("runtime, first start", 0.0, {"MZ_STANDIN_RUNTIME_MODE": "stubborn"}),
    ("runtime, first start", 2.0, {"MZ_STANDIN_RUNTIME_MODE": "stubborn"}),
    ("runtime, first start", 8.0, {"MZ_STANDIN_RUNTIME_MODE": "stubborn"}),
    ("sidecar, first start", 1.0, {"MZ_STANDIN_SIDECAR_MODE": "stubborn"}),
    # The first runtime is ready and then dies; the restart's runtime never gets ready.
    ("runtime, restart", 0.0, {"MZ_STANDIN_RUNTIME_MODE": "exit_after_ms", "MZ_STANDIN_EXIT_AFTER_MS": "300",
                               "MZ_STANDIN_LATER_MODE": "stubborn"}),
    ("runtime, restart", 3.0, {"MZ_STANDIN_RUNTIME_MODE": "exit_after_ms", "MZ_STANDIN_EXIT_AFTER_MS": "300",
                               "MZ_STANDIN_LATER_MODE": "stubborn"}),
]


def waiting_record(stage, what):
    """The record of the stand-in whose readiness the program waits for at this moment, once it exists."""
    records = stage.standin_records()
    role = what.split(",")[0]
    started = records.get(role, [])
    wanted = 2 if "restart" in what else 1
    return started[-1] if len(started) >= wanted else None


def live_processes_of(records):
    """Every live process that is one of the stand-ins or shares a stand-in's process group."""
    groups = {r["pgid"] for r in records}
    left = []
    for pid in e2e.all_pids():
        stat = e2e.proc_stat(pid)
        if stat and (pid in {r["pid"] for r in records} or stat[2] in groups) and e2e.alive(pid):
            left.append((pid, e2e.cmdline(pid)))
    return left


class QuitWhileACompanionStarts(unittest.TestCase):
    def test_no_companion_outlives_the_program_at_any_moment_of_a_readiness_wait(self):
        for what, delay, settings in MOMENTS:
            with self.subTest(waiting=what, seconds=delay), e2e.Stage(e2e._first_program, "companion-quit") as stage:
                env = dict(settings, MZ_STANDIN_ONCE_MARKER=os.path.join(stage.root, "once"))
                stage.start(extra_env=env)
                waiting = e2e.wait_for(lambda: waiting_record(stage, what), 90)
                self.assertIsNotNone(waiting, "the stand-in never started")
                time.sleep(delay)
                # Still waiting: the stand-in has written no readiness line and is alive.
                self.assertTrue(e2e.alive(waiting["pid"]))
                status = stage.terminate(timeout=60)
                records = [r for role in stage.standin_records().values() for r in role]
                # WebKit's helpers end a moment after the program; a companion would stay for good.
                e2e.wait_for(lambda: not stage.leftovers(), 15)
                self.assertEqual(status, 0)
                self.assertEqual(live_processes_of(records), [])
                self.assertEqual([(pid, e2e.cmdline(pid)) for pid in stage.leftovers()], [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
